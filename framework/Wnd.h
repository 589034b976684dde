// CWnd: a C++ object attached to one window handle.
//
// Every window of the program that has an object, whatever made it (a
// dialog template, CreateEx, or a control subclassed by data exchange),
// runs through CWnd::WindowProcedure, which finds the object in the
// handle-to-object map and hands the message to its message map. What no
// entry takes goes to the window's original procedure (Default).
#pragma once

#include <windows.h>

#include "MessageMap.h"
#include "String.h"

class CWnd {
public:
    CWnd() = default;
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    // The window, or null before it is made and after it is gone. Only the
    // framework attaches and detaches it.
    HWND GetSafeHwnd() const { return hWnd_; }
    operator HWND() const { return hWnd_; }

    // The object attached to `window`, or null for a window without one.
    static CWnd* FromHandlePermanent(HWND window);

    // Creates a window of a class registered with AfxRegisterWndClass.
    BOOL CreateEx(DWORD exStyle, const char* className, const char* title, DWORD style, int x, int y,
                  int width, int height, HWND parent, HMENU menu);
    // Attaches the object to an existing control and routes its messages here.
    BOOL SubclassDlgItem(UINT controlId, CWnd* parent);
    BOOL SubclassWindow(HWND window);
    BOOL DestroyWindow();

    // Processes one message: the message map first, then Default.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // Gives the window a look at a message before the message loop
    // dispatches it; TRUE means it was used up.
    virtual BOOL PreTranslateMessage(MSG* message);
    // Offers a message to the objects of its window and of that window's
    // parents up to the top-level window; TRUE when one used it up.
    static BOOL PreTranslateInTree(MSG* message);
    // The window's original processing of the message being handled.
    LRESULT Default();

    // Handlers whose default behaviour derived classes call.
    HBRUSH OnCtlColor(HDC dc, HWND control, UINT kind);

    // Thin wrappers of the Win32 calls on this window.
    BOOL ShowWindow(int command) { return ::ShowWindow(hWnd_, command); }
    BOOL UpdateWindow() { return ::UpdateWindow(hWnd_); }
    BOOL IsWindowVisible() const { return ::IsWindowVisible(hWnd_); }
    BOOL EnableWindow(BOOL enable = TRUE) { return ::EnableWindow(hWnd_, enable); }
    void SetWindowText(const char* text) { ::SetWindowTextA(hWnd_, text); }
    CString GetWindowText() const;
    void GetWindowRect(RECT* rect) const { ::GetWindowRect(hWnd_, rect); }
    void GetClientRect(RECT* rect) const { ::GetClientRect(hWnd_, rect); }
    void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE)
    {
        ::MoveWindow(hWnd_, x, y, width, height, repaint);
    }
    void ClientToScreen(POINT* point) const { ::ClientToScreen(hWnd_, point); }
    BOOL GetWindowPlacement(WINDOWPLACEMENT* placement) const;
    BOOL SetWindowPlacement(const WINDOWPLACEMENT* placement);
    HWND GetDlgItem(int controlId) const { return ::GetDlgItem(hWnd_, controlId); }
    CWnd* GetParent() const;
    UINT_PTR SetTimer(UINT_PTR timerId, UINT elapse) { return ::SetTimer(hWnd_, timerId, elapse, nullptr); }
    BOOL KillTimer(UINT_PTR timerId) { return ::KillTimer(hWnd_, timerId); }
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0)
    {
        return ::SendMessageA(hWnd_, message, wParam, lParam);
    }
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0)
    {
        return ::PostMessageA(hWnd_, message, wParam, lParam);
    }

    // The window procedure of every window that has an object.
    static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

protected:
    static const MessageMap* ClassMessageMap();
    virtual const MessageMap* GetMessageMap() const { return ClassMessageMap(); }

    // Called after the window has received its last message (WM_NCDESTROY)
    // and the object has been detached from it.
    virtual void PostNcDestroy() {}

    void Attach(HWND window);
    void Detach();

private:
    bool DispatchToMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

    // One call of WindowProcedure on this object. Handlers may run nested
    // message loops that deliver other messages to this window, so the
    // message that Default() refers to is kept per call; and a handler may
    // delete the object (a note deleting itself), which marks every call
    // still under way so that none of them touches the object afterwards.
    struct Call {
        UINT message = 0;
        WPARAM wParam = 0;
        LPARAM lParam = 0;
        Call* outer = nullptr;
        bool objectAlive = true;
    };
    HWND hWnd_ = nullptr;
    Call* call_ = nullptr;
    WNDPROC originalProcedure_ = ::DefWindowProcA;
};

// One step of every message loop of the program: the message is offered to
// the windows' PreTranslateMessage (accelerators, dialog keys) and, unless
// one of them used it up, translated and dispatched.
void AfxDispatchMessage(MSG& message);

// The text of any window, whatever its length.
CString GetWindowTextOf(HWND window);

// Registers (once) a window class whose windows run through
// CWnd::WindowProcedure, and returns its name.
const char* AfxRegisterWndClass(UINT classStyle, HCURSOR cursor = nullptr, HBRUSH background = nullptr,
                                HICON icon = nullptr);

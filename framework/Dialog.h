// CDialog: a window made from a dialog template, modal (DoModal, ended by
// EndDialog) or modeless (Create, ended by DestroyWindow from its owner).
#pragma once

#include <vector>

#include "DataExchange.h"
#include "Wnd.h"

// Whether `window` is a message box: a visible window of the dialog class
// ("#32770") that no object of the program owns (the program's own dialogs
// share the class).
bool IsMessageBox(HWND window);

class CDialog : public CMapped<CDialog, CWnd> {
public:
    static const MessageEntries messageEntries;

    explicit CDialog(UINT templateId, CWnd* parent = nullptr);
    ~CDialog() override;

    // Runs the dialog in a message loop of its own until EndDialog; returns
    // the value given to EndDialog, or -1 when the window cannot be made.
    virtual INT_PTR DoModal();
    // Makes a modeless dialog window; FALSE when it cannot be made.
    BOOL Create(UINT templateId, CWnd* parent = nullptr);
    void EndDialog(int result);
    // Ends every modal run under way, the innermost first, and closes the
    // message boxes of the thread: each returns `result` once its loop
    // comes round. For leaving the program from inside nested runs.
    static void EndEveryModalRun(int result);
    // The dialog's modal run has been ended and is coming to its end: a
    // handler still running inside it opens nothing more.
    bool IsModalRunEnding() const { return inModalLoop_ && modalEnded_; }
    // The user is at work in one of the program's modal windows: the
    // foreground window is a dialog of this thread's modal runs or one of
    // its message boxes.
    static bool ModalWindowHasKeyboard();
    // After a plain window (a note) has come up in the z-order: the windows
    // that the plain windows never cover (the dialogs of the thread's modal
    // runs, its message boxes, and shown dialogs that stand above the others,
    // the quick bar) go back above it when it covers one of them.
    static void KeepUncoveredWindowsAbove(HWND window);
    // The same once `window` has been given the keyboard: the display is
    // told the order anew. Wine without a window manager raises a window
    // on the display whenever it gets the keyboard, whatever the z-order
    // says; Windows shows the z-order.
    static void RestackUncoveredWindowsAbove(HWND window);

    // Moves data between the controls and the fields (DoDataExchange):
    // FALSE when a field fails validation; the user has then been told.
    BOOL UpdateData(BOOL saveAndValidate = TRUE);

    BOOL PreTranslateMessage(MSG* message) override;

    // The framework's behaviour, for handlers that build on it.
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    HBRUSH OnCtlColor(HDC dc, HWND control, UINT kind);

protected:
    virtual void DoDataExchange(CDataExchange*) {}
    // A small window that sits beside something the user needs to see (the
    // quick bar beside the tray icon) has the dialogs it owns centred over
    // the work area of its screen instead of over itself.
    virtual bool KeepsOwnedDialogsOffItself() const { return false; }
    // A modeless window that the plain windows never cover while it is
    // shown (the quick bar over the notes).
    virtual bool StaysAbovePlainWindows() const { return false; }

private:
    static INT_PTR CALLBACK DialogProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    BOOL InitDialog(HWND window);
    void CentreIfUnplaced(const RECT& createdAt);
    static bool KeepsDialogsOff(HWND owner);
    // A shown window of this thread that the plain windows never cover.
    static bool IsKeptUncovered(HWND window);
    static std::vector<HWND> WindowsKeptUncovered(HWND except);
    void RunModalLoop();
    void ReleaseModalOwner();

    UINT templateId_;
    CWnd* parent_;
    bool inModalLoop_ = false;
    bool modalEnded_ = false;
    int modalResult_ = -1;
    HWND disabledOwner_ = nullptr;  // the owner the modal run disabled
};

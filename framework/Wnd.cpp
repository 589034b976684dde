/*
 * Connects C++ window objects to Win32 handles and routes each message to the object's handlers.
 * WindowProcedure looks the handle up in the map, pushes a record of the message onto the object's
 * call stack, and lets WindowProc search the message maps; a message nobody takes goes on to the
 * window's former procedure through Default. An object enters the map at WM_NCCREATE or by
 * subclassing and leaves it at WM_NCDESTROY. The message loop offers each message to the objects'
 * PreTranslateMessage before dispatching it.
 */
#include "Wnd.h"

#include <cstdio>
#include <set>
#include <string>
#include <unordered_map>

#include "Instance.h"

namespace {

// The handle-to-object map. Everything runs on the one user-interface
// thread, so the map needs no lock. It is never destroyed: static window
// objects (the application's tray icon) destroy their windows at exit,
// after every function-local static has gone.
std::unordered_map<HWND, CWnd*>& HandleMap()
{
    static auto* const map = new std::unordered_map<HWND, CWnd*>;
    return *map;
}

}  // namespace

bool MessageMapEntry::Takes(UINT message, WPARAM wParam, LPARAM lParam) const
{
    if (message < firstMessage || message > lastMessage) return false;
    if (message == WM_COMMAND) {
        if (LOWORD(wParam) != id) return false;
        // A menu entry (code 0) or an accelerator (code 1) sends no control
        // handle; of a control's notifications the command entries take
        // only the button click.
        if (code == commandCode) return lParam == 0 || HIWORD(wParam) == BN_CLICKED;
        // Other notifications need a control handle and the exact code, so a menu command, whose
        // lParam is 0, cannot match here.
        return lParam != 0 && HIWORD(wParam) == code;
    }
    if (message == WM_NOTIFY) {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        return header != nullptr && header->idFrom == id && header->code == code;
    }
    // A timer entry matches one timer id; any other entry whose range covers WM_TIMER falls
    // through and takes every timer.
    if (message == WM_TIMER && code == timerCode) return wParam == id;
    return true;
}

LRESULT Map::DefaultOf(CWnd& window)
{
    return window.Default();
}

// Derived parts are already gone here, so messages sent during this DestroyWindow reach only
// CWnd's own map and PostNcDestroy, not a derived class's handlers.
CWnd::~CWnd()
{
    if (hWnd_ != nullptr) DestroyWindow();
    for (Call* call = call_; call != nullptr; call = call->outer) call->objectAlive = false;
}

CWnd* CWnd::FromHandlePermanent(HWND window)
{
    const auto found = HandleMap().find(window);
    return found == HandleMap().end() ? nullptr : found->second;
}

void CWnd::Attach(HWND window)
{
    hWnd_ = window;
    HandleMap()[window] = this;
}

void CWnd::Detach()
{
    if (hWnd_ != nullptr) HandleMap().erase(hWnd_);
    hWnd_ = nullptr;
}

BOOL CWnd::CreateEx(DWORD exStyle, const char* className, const char* title, DWORD style, int x, int y,
                    int width, int height, HWND parent, HMENU menu)
{
    // The object is attached at WM_NCCREATE, from the creation parameter.
    const HWND window = ::CreateWindowExA(exStyle, className, title, style, x, y, width, height, parent, menu,
                                          AfxGetInstanceHandle(), this);
    return window != nullptr;
}

BOOL CWnd::SubclassDlgItem(UINT controlId, CWnd* parent)
{
    const HWND control = ::GetDlgItem(parent->hWnd_, static_cast<int>(controlId));
    return control != nullptr && SubclassWindow(control);
}

BOOL CWnd::SubclassWindow(HWND window)
{
    // An object holds one window and a window one object; a second pairing is refused before
    // anything changes.
    if (window == nullptr || hWnd_ != nullptr || FromHandlePermanent(window) != nullptr) return FALSE;
    // Attached before the procedure is swapped, because WindowProcedure sends a handle without an
    // object straight to DefWindowProcA, bypassing the control's own procedure.
    Attach(window);
    originalProcedure_ = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CWnd::WindowProcedure)));
    return TRUE;
}

BOOL CWnd::DestroyWindow()
{
    return hWnd_ != nullptr && ::DestroyWindow(hWnd_);
}

LRESULT CALLBACK CWnd::WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    CWnd* object = FromHandlePermanent(window);
    // Messages that arrive before WM_NCCREATE, such as WM_GETMINMAXINFO, find no object and get
    // the default processing. The creation parameter must be null or a CWnd pointer, as CreateEx
    // passes it.
    if (object == nullptr && message == WM_NCCREATE) {
        object = static_cast<CWnd*>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams);
        if (object != nullptr) object->Attach(window);
    }
    if (object == nullptr) return ::DefWindowProcA(window, message, wParam, lParam);

    Call call{message, wParam, lParam, object->call_};
    object->call_ = &call;
    const LRESULT result = object->WindowProc(message, wParam, lParam);
    // The flag lives in this stack frame, so it can be read even when the object is gone.
    if (!call.objectAlive) return result;  // the handler deleted the object
    object->call_ = call.outer;

    if (message == WM_NCDESTROY) {
        // Give the handle back its original procedure and let the object go
        // its own way; it may outlive its window (or be deleted by its owner).
        if (::GetWindowLongPtrA(window, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(&CWnd::WindowProcedure) &&
            object->originalProcedure_ != ::DefWindowProcA) {
            ::SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(object->originalProcedure_));
        }
        object->originalProcedure_ = ::DefWindowProcA;
        // Detached first, so that a PostNcDestroy which deletes the object finds hWnd_ null in the
        // destructor and does not destroy the window again. Nothing after that call may touch the
        // object.
        object->Detach();
        object->PostNcDestroy();
    }
    return result;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    if (DispatchToMap(message, wParam, lParam, result)) return result;
    return Default();
}

bool CWnd::DispatchToMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    // The search starts at the map the virtual GetMessageMap returns and follows the base links.
    // The first entry that takes the message ends it, so entry order matters and a base map's
    // entry for the same message is not reached.
    for (const MessageMap* map = GetMessageMap(); map != nullptr; map = map->base) {
        for (size_t i = 0; i < map->count; ++i) {
            const MessageMapEntry& entry = map->entries[i];
            if (!entry.Takes(message, wParam, lParam)) continue;
            // The handler may delete this object, so only the caller's result is written
            // afterwards.
            result = entry.invoke(*this, message, wParam, lParam);
            return true;
        }
    }
    return false;
}

LRESULT CWnd::Default()
{
    if (call_ == nullptr) return 0;  // not inside a handler: nothing to default
    // Passes on the message as it arrived; a handler that changes its own parameters does not
    // change what the original procedure sees.
    return ::CallWindowProcA(originalProcedure_, hWnd_, call_->message, call_->wParam, call_->lParam);
}

BOOL CWnd::PreTranslateMessage(MSG*)
{
    return FALSE;
}

BOOL CWnd::PreTranslateInTree(MSG* message)
{
    for (HWND window = message->hwnd; window != nullptr;) {
        if (CWnd* object = FromHandlePermanent(window); object != nullptr && object->PreTranslateMessage(message)) {
            return TRUE;
        }
        // Climbs only from child windows: for a popup, GetParent would return its owner, and the
        // owner would then see the dialog's keys.
        window = (::GetWindowLongA(window, GWL_STYLE) & WS_CHILD) ? ::GetParent(window) : nullptr;
    }
    return FALSE;
}

void AfxDispatchMessage(MSG& message)
{
    if (CWnd::PreTranslateInTree(&message)) return;
    ::TranslateMessage(&message);
    ::DispatchMessageA(&message);
}

HBRUSH CWnd::OnCtlColor(HDC, HWND, UINT)
{
    // Works on the message under way, not on the arguments; called outside a handler it yields a
    // null brush.
    return reinterpret_cast<HBRUSH>(Default());
}

const MessageMap* CWnd::ClassMessageMap()
{
    static const MessageMap map{nullptr};
    return &map;
}

CString GetWindowTextOf(HWND window)
{
    std::string text(static_cast<size_t>(::GetWindowTextLengthA(window)) + 1, '\0');
    // The reported length can exceed the real one, so the text is cut to what was copied. For
    // "Hello" the buffer has 6 characters, 5 are copied, and the terminator is dropped.
    text.resize(static_cast<size_t>(::GetWindowTextA(window, text.data(), static_cast<int>(text.size()))));
    return CString(std::move(text));
}

CString CWnd::GetWindowText() const
{
    return GetWindowTextOf(hWnd_);
}

BOOL CWnd::GetWindowPlacement(WINDOWPLACEMENT* placement) const
{
    // Windows requires the length to be set before the call.
    placement->length = sizeof(WINDOWPLACEMENT);
    return ::GetWindowPlacement(hWnd_, placement);
}

BOOL CWnd::SetWindowPlacement(const WINDOWPLACEMENT* placement)
{
    WINDOWPLACEMENT copy = *placement;
    copy.length = sizeof(WINDOWPLACEMENT);
    return ::SetWindowPlacement(hWnd_, &copy);
}

CWnd* CWnd::GetParent() const
{
    return FromHandlePermanent(::GetParent(hWnd_));
}

const char* AfxRegisterWndClass(UINT classStyle, HCURSOR cursor, HBRUSH background, HICON icon)
{
    // One class per combination, named after it, registered on first use.
    static std::set<std::string> registered;
    char name[64];
    std::snprintf(name, sizeof name, "Memotak:%x:%p:%p:%p", classStyle, static_cast<void*>(cursor),
                  static_cast<void*>(background), static_cast<void*>(icon));
    // A set does not move its elements when it grows, so the returned name pointer stays valid
    // through later registrations.
    const auto [entry, isNew] = registered.insert(name);
    if (isNew) {
        WNDCLASSA windowClass{};
        windowClass.style = classStyle;
        windowClass.lpfnWndProc = &CWnd::WindowProcedure;
        windowClass.hInstance = AfxGetInstanceHandle();
        windowClass.hCursor = cursor;
        windowClass.hbrBackground = background;
        windowClass.hIcon = icon;
        windowClass.lpszClassName = entry->c_str();
        // A class that cannot be registered makes every CreateEx with it
        // fail, which its caller sees.
        ::RegisterClassA(&windowClass);
    }
    return entry->c_str();
}

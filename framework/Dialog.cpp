#include "Dialog.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "Afx.h"

namespace {

// The dialogs whose modal run is under way, outermost first.
std::vector<CDialog*>& ModalRuns()
{
    static std::vector<CDialog*> runs;
    return runs;
}

BOOL CALLBACK EndMessageBox(HWND window, LPARAM result)
{
    if (IsMessageBox(window)) ::EndDialog(window, static_cast<INT_PTR>(result));
    return TRUE;
}

// Position and style of a dialog template, plain (DLGTEMPLATE) or extended
// (DLGTEMPLATEEX).
struct TemplateHeader {
    DWORD style = 0;
    short x = 0;
    short y = 0;
};

TemplateHeader ReadTemplateHeader(UINT templateId)
{
    TemplateHeader header;
    const HINSTANCE instance = AfxGetInstanceHandle();
    const HRSRC resource = ::FindResourceA(instance, MAKEINTRESOURCEA(templateId), MAKEINTRESOURCEA(5));
    const HGLOBAL loaded = resource ? ::LoadResource(instance, resource) : nullptr;
    const auto* words = loaded ? static_cast<const WORD*>(::LockResource(loaded)) : nullptr;
    if (words == nullptr) return header;
    DWORD style;
    const WORD* position;
    if (words[0] == 1 && words[1] == 0xFFFF) {  // extended: version, signature, help id, ex style, style
        std::memcpy(&style, words + 6, sizeof style);
        position = words + 9;                       // after the item count
    } else {                                        // style, ex style, item count
        std::memcpy(&style, words, sizeof style);
        position = words + 5;
    }
    header.style = style;
    header.x = static_cast<short>(position[0]);
    header.y = static_cast<short>(position[1]);
    return header;
}

}  // namespace

bool IsMessageBox(HWND window)
{
    char className[16] = {};
    ::GetClassNameA(window, className, sizeof className);
    return std::strcmp(className, "#32770") == 0 && CWnd::FromHandlePermanent(window) == nullptr &&
           ::IsWindowVisible(window);
}

CDialog::CDialog(UINT templateId, CWnd* parent) : templateId_(templateId), parent_(parent) {}

CDialog::~CDialog()
{
    if (GetSafeHwnd() != nullptr) DestroyWindow();
}

// OnOK and OnCancel are virtual, so a derived class's override is what
// these entries reach.
const CDialog::MessageEntries CDialog::messageEntries = {
    Command<&CDialog::OnOK>(IDOK),
    Command<&CDialog::OnCancel>(IDCANCEL),
};

INT_PTR CALLBACK CDialog::DialogProcedure(HWND window, UINT message, WPARAM, LPARAM lParam)
{
    // Everything but the first message reaches the object through
    // CWnd::WindowProcedure, which InitDialog installs; the dialog manager's
    // own processing is the window's Default().
    if (message != WM_INITDIALOG) return FALSE;
    return reinterpret_cast<CDialog*>(lParam)->InitDialog(window);
}

BOOL CDialog::InitDialog(HWND window)
{
    SubclassWindow(window);
    RECT createdAt;
    GetWindowRect(&createdAt);
    const BOOL result = OnInitDialog();
    if (GetSafeHwnd() != nullptr) CentreIfUnplaced(createdAt);
    return result;
}

// A dialog whose template leaves its position open (0,0, not counted from
// the screen corner) and whose set-up has not moved it is centred over its
// owner, or over the screen when it has no visible owner or its owner
// keeps dialogs off itself (then over the owner's screen).
void CDialog::CentreIfUnplaced(const RECT& createdAt)
{
    const TemplateHeader header = ReadTemplateHeader(templateId_);
    if (header.x != 0 || header.y != 0 || (header.style & (DS_ABSALIGN | WS_CHILD)) != 0) return;
    RECT now;
    GetWindowRect(&now);
    if (now.left != createdAt.left || now.top != createdAt.top) return;

    const HWND owner = ::GetWindow(GetSafeHwnd(), GW_OWNER);
    const bool ownersScreen = owner != nullptr && KeepsDialogsOff(owner);
    const bool overOwner = owner != nullptr && !ownersScreen && ::IsWindowVisible(owner) && !::IsIconic(owner);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoA(overOwner || ownersScreen ? ::MonitorFromWindow(owner, MONITOR_DEFAULTTOPRIMARY)
                                                : ::MonitorFromWindow(GetSafeHwnd(), MONITOR_DEFAULTTOPRIMARY),
                      &monitor);
    const RECT& work = monitor.rcWork;
    RECT area = work;
    if (overOwner) ::GetWindowRect(owner, &area);
    const LONG width = now.right - now.left;
    const LONG height = now.bottom - now.top;
    // Centred, but whole on the screen: an owner near the screen's edge
    // (the quick bar beside the notification area) must not push the
    // caption or a field out of reach.
    const LONG left = std::clamp(area.left + (area.right - area.left - width) / 2, work.left,
                                 std::max(work.left, work.right - width));
    const LONG top = std::clamp(area.top + (area.bottom - area.top - height) / 2, work.top,
                                std::max(work.top, work.bottom - height));
    ::SetWindowPos(GetSafeHwnd(), nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

bool CDialog::KeepsDialogsOff(HWND owner)
{
    const auto* dialog = dynamic_cast<const CDialog*>(CWnd::FromHandlePermanent(owner));
    return dialog != nullptr && dialog->KeepsOwnedDialogsOffItself();
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

BOOL CDialog::Create(UINT templateId, CWnd* parent)
{
    templateId_ = templateId;
    parent_ = parent;
    const HWND window = ::CreateDialogParamA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(templateId),
                                             parent ? parent->GetSafeHwnd() : nullptr, &CDialog::DialogProcedure,
                                             reinterpret_cast<LPARAM>(this));
    return window != nullptr;
}

INT_PTR CDialog::DoModal()
{
    const HWND owner = parent_ != nullptr ? parent_->GetSafeHwnd() : AfxGetDefaultOwner();
    modalEnded_ = false;
    modalResult_ = -1;
    inModalLoop_ = true;
    disabledOwner_ = nullptr;
    const HWND window = ::CreateDialogParamA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(templateId_), owner,
                                             &CDialog::DialogProcedure, reinterpret_cast<LPARAM>(this));
    if (window == nullptr) {
        inModalLoop_ = false;
        return -1;
    }
    if (!modalEnded_) {
        if (owner != nullptr && owner != window && ::IsWindowEnabled(owner)) {
            ::EnableWindow(owner, FALSE);
            disabledOwner_ = owner;
        }
        ::ShowWindow(window, SW_SHOWNORMAL);
        // The user has just asked for it, often from the tray, whose menu
        // belongs to another program: without the foreground the dialog
        // would stand there with a grey caption while the keys go elsewhere.
        ::SetForegroundWindow(window);
        ModalRuns().push_back(this);
        RunModalLoop();
        std::erase(ModalRuns(), this);
    }
    ReleaseModalOwner();
    if (GetSafeHwnd() != nullptr) DestroyWindow();
    inModalLoop_ = false;
    return modalResult_;
}

// What the platform's EndDialog does at once: the owner is enabled again
// (before the dialog hides, so that it gets the activation back) and the
// dialog hidden. An outer dialog ended while an inner modal run still
// goes on can therefore not be used any more; it goes when its loop ends.
void CDialog::ReleaseModalOwner()
{
    if (disabledOwner_ != nullptr) ::EnableWindow(std::exchange(disabledOwner_, nullptr), TRUE);
    if (GetSafeHwnd() != nullptr) {
        ::SetWindowPos(GetSafeHwnd(), nullptr, 0, 0, 0, 0,
                       SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

void CDialog::RunModalLoop()
{
    MSG message;
    while (!modalEnded_) {
        const BOOL got = ::GetMessageA(&message, nullptr, 0, 0);
        if (got <= 0) {
            // WM_QUIT belongs to the outermost loop: hand it on and stop.
            if (got == 0) ::PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        AfxDispatchMessage(message);
    }
}

void CDialog::EndEveryModalRun(int result)
{
    const std::vector<CDialog*> runs = ModalRuns();
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) (*run)->EndDialog(result);
    ::EnumThreadWindows(::GetCurrentThreadId(), &EndMessageBox, result);
}

bool CDialog::ModalWindowHasKeyboard()
{
    const HWND foreground = ::GetForegroundWindow();
    if (foreground == nullptr || ::GetWindowThreadProcessId(foreground, nullptr) != ::GetCurrentThreadId()) {
        return false;
    }
    const std::vector<CDialog*>& runs = ModalRuns();
    return IsMessageBox(foreground) ||
           std::any_of(runs.begin(), runs.end(), [&](const CDialog* run) { return run->GetSafeHwnd() == foreground; });
}

bool CDialog::IsKeptUncovered(HWND window)
{
    if (::GetWindowThreadProcessId(window, nullptr) != ::GetCurrentThreadId() || !::IsWindowVisible(window)) {
        return false;
    }
    const auto* dialog = dynamic_cast<const CDialog*>(CWnd::FromHandlePermanent(window));
    if (dialog == nullptr) return IsMessageBox(window);
    const std::vector<CDialog*>& runs = ModalRuns();
    return dialog->StaysAbovePlainWindows() || std::find(runs.begin(), runs.end(), dialog) != runs.end();
}

namespace {

BOOL CALLBACK CollectWindow(HWND window, LPARAM list)
{
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    return TRUE;
}

}  // namespace

std::vector<HWND> CDialog::WindowsKeptUncovered(HWND except)
{
    // The thread's own windows first, in one call: a walk of the whole
    // z-order asks the window server once per window of every program,
    // and a burst of notes comes here several times a note.
    std::vector<HWND> own;
    ::EnumThreadWindows(::GetCurrentThreadId(), &CollectWindow, reinterpret_cast<LPARAM>(&own));
    std::vector<HWND> kept;
    for (HWND window : own) {
        if (window != except && IsKeptUncovered(window)) kept.push_back(window);
    }
    return kept;
}

void CDialog::KeepUncoveredWindowsAbove(HWND window)
{
    std::vector<HWND> kept = WindowsKeptUncovered(window);
    if (kept.empty()) return;
    // Those below the window, and the order of all of them, from the top.
    std::vector<HWND> ordered;
    bool keptBelow = false;
    bool windowSeen = false;
    for (HWND other = ::GetTopWindow(nullptr); other != nullptr && ordered.size() < kept.size();
         other = ::GetWindow(other, GW_HWNDNEXT)) {
        if (other == window) {
            windowSeen = true;
        } else if (std::find(kept.begin(), kept.end(), other) != kept.end()) {
            ordered.push_back(other);
            keptBelow = keptBelow || windowSeen;
        }
    }
    if (!keptBelow) return;
    // Each raised to the top, the lowest first, so that they keep their
    // order among themselves. Raising them (rather than keeping the window
    // from rising) is what also restacks them on a display that follows
    // only the windows brought to the top, as Wine's does without a window
    // manager.
    for (auto other = ordered.rbegin(); other != ordered.rend(); ++other) {
        ::SetWindowPos(*other, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
}

void CDialog::RestackUncoveredWindowsAbove(HWND window)
{
    if (WindowsKeptUncovered(window).empty() || !::IsWindowVisible(window)) return;
    // To the top and the others back above it: each of them then changes
    // its place, which the display follows.
    ::SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    KeepUncoveredWindowsAbove(window);
}

void CDialog::EndDialog(int result)
{
    if (inModalLoop_) {
        modalResult_ = result;
        modalEnded_ = true;
        ReleaseModalOwner();
        // Wake the loop in case this was called from outside its dispatch.
        if (GetSafeHwnd() != nullptr) PostMessage(WM_NULL);
    } else if (GetSafeHwnd() != nullptr) {
        ::EndDialog(GetSafeHwnd(), result);  // a modeless dialog is hidden
    }
}

BOOL CDialog::UpdateData(BOOL saveAndValidate)
{
    CDataExchange exchange(*this, saveAndValidate != FALSE);
    DoDataExchange(&exchange);
    return !exchange.Failed();
}

BOOL CDialog::PreTranslateMessage(MSG* message)
{
    // The dialog keys (Tab, Enter, Esc, arrows) of this dialog's controls.
    if (message->message < WM_KEYFIRST || message->message > WM_KEYLAST) return FALSE;
    return ::IsDialogMessageA(GetSafeHwnd(), message);
}

void CDialog::OnOK()
{
    if (UpdateData(TRUE)) EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

HBRUSH CDialog::OnCtlColor(HDC dc, HWND control, UINT kind)
{
    return CWnd::OnCtlColor(dc, control, kind);
}

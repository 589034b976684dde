#include "SystemTray.h"

#include <shellapi.h>

#include <cstring>

#include "Afx.h"
#include "Clock.h"
#include "Handles.h"
#include "IconLocation.h"

static_assert(sizeof(TrayIconData) == 88, "the shell's original icon record");

namespace {

// The tray menu (its resource id is the icon id) with its first pop-up.
struct TrayMenu {
    UniqueMenu menu;
    // Belongs to `menu` and is valid only as long as it; stays null when the menu cannot be
    // loaded, which callers test.
    HMENU popup = nullptr;

    explicit TrayMenu(UINT iconId)
        : menu(::LoadMenuA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(LOWORD(iconId))))
    {
        if (menu) popup = ::GetSubMenu(menu, 0);
    }
};

}  // namespace

CSystemTray::CSystemTray() = default;

CSystemTray::~CSystemTray()
{
    KillTimer(hoverTimerId);
    // Goes before DestroyWindow, since the record may name this very window. During destruction
    // CallShell resolves to this class's version, not to an override.
    RemoveIcon();
    DestroyWindow();
}

const CSystemTray::MessageEntries CSystemTray::messageEntries = {
    Timer<&CSystemTray::OnTimer>(hoverTimerId),
    WindowMessage<&CSystemTray::OnClose>(WM_CLOSE),
};

BOOL CSystemTray::Create(CWnd* parent, UINT callbackMessage, const char* tip, HICON icon, UINT iconId)
{
    if (LOBYTE(LOWORD(::GetVersion())) < 4) {
        enabled_ = 0;
        return FALSE;
    }
    CreateEx(0, AfxRegisterWndClass(0), "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr);

    iconData_.cbSize = sizeof iconData_;
    iconData_.hWnd = parent != nullptr && parent->GetSafeHwnd() != nullptr ? parent->GetSafeHwnd() : GetSafeHwnd();
    iconData_.uID = iconId;
    iconData_.hIcon = icon;
    iconData_.uCallbackMessage = callbackMessage;
    iconData_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    std::strncpy(iconData_.szTip, tip, sizeof iconData_.szTip - 1);
    iconData_.szTip[sizeof iconData_.szTip - 1] = '\0';
    std::memcpy(tip_, iconData_.szTip, sizeof tip_);
    tipShown_ = true;

    enabled_ = CallShell(NIM_ADD);
    SetTimer(hoverTimerId, hoverTimerPeriod);
    hoverTime = Clock() - startupHoverAge;
    return enabled_;
}

long CSystemTray::Clock() const
{
    return ClockMilliseconds();
}

BOOL CSystemTray::CallShell(DWORD action)
{
    return ::Shell_NotifyIconA(action, reinterpret_cast<NOTIFYICONDATAA*>(&iconData_));
}

BOOL CSystemTray::SetMenuDefaultItem(UINT item, BOOL byPosition)
{
    if (item == defaultMenuItem_ && byPosition == defaultByPosition_) return TRUE;
    // Stored even when the menu fails to load. Each TrayMenu loads a fresh copy, so ShowMenu has
    // to apply the stored default again.
    defaultMenuItem_ = item;
    defaultByPosition_ = byPosition;
    const TrayMenu tray(iconData_.uID);
    if (tray.popup == nullptr) return FALSE;
    ::SetMenuDefaultItem(tray.popup, defaultMenuItem_, defaultByPosition_);
    return TRUE;
}

BOOL CSystemTray::SetIcon(UINT iconResourceId)
{
    return SetIcon(::LoadIconA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(LOWORD(iconResourceId))));
}

BOOL CSystemTray::SetIcon(HICON icon)
{
    if (!enabled_) return FALSE;
    iconData_.uFlags = NIF_ICON;
    // The handle is kept, not copied, and is sent again after a shell restart, so the icon must
    // outlive its use here.
    iconData_.hIcon = icon;
    return CallShell(NIM_MODIFY);
}

BOOL CSystemTray::SetTip(const char* tip)
{
    std::strncpy(tip_, tip, sizeof tip_ - 1);
    tip_[sizeof tip_ - 1] = '\0';
    // While the target shows, the icon has no tip: the new one waits until
    // the target goes (ShowTip).
    if (!tipShown_) return TRUE;
    std::memcpy(iconData_.szTip, tip_, sizeof iconData_.szTip);
    if (!enabled_ || hidden_) return FALSE;
    iconData_.uFlags = NIF_TIP;
    return CallShell(NIM_MODIFY);
}

void CSystemTray::HideIcon()
{
    if (!enabled_ || hidden_) return;
    iconData_.uFlags = NIF_ICON;
    CallShell(NIM_DELETE);
    // enabled_ stays set, so SetIcon still records a new picture, but OnTaskbarCreated no longer
    // puts the icon back.
    hidden_ = 1;
}

void CSystemTray::RemoveIcon()
{
    if (!enabled_) return;
    iconData_.uFlags = 0;
    CallShell(NIM_DELETE);  // refused without harm when HideIcon took it already
    enabled_ = 0;
}

LRESULT CSystemTray::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Before Create the callback message is 0, which equals WM_NULL; without the second test a
    // WM_NULL would pass for a tray notification.
    if (message == iconData_.uCallbackMessage && message != 0) return OnTrayNotification(wParam, lParam);
    // The shell announces its start to every top-level window.
    static const UINT taskbarCreated = ::RegisterWindowMessageA("TaskbarCreated");
    if (message == taskbarCreated && taskbarCreated != 0) {
        OnTaskbarCreated();
        return 0;
    }
    return CWnd::WindowProc(message, wParam, lParam);
}

void CSystemTray::OnTaskbarCreated()
{
    if (!enabled_ || hidden_) return;
    // iconData_ holds the picture SetIcon gave last and the tip.
    iconData_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    CallShell(NIM_ADD);
}

LRESULT CSystemTray::OnClose(WPARAM, LPARAM)
{
    // Posted, so that WM_CLOSE is answered before the target acts on it. Skipping the default
    // handling keeps this window alive meanwhile.
    if (CWnd* target = CommandTarget(); target != nullptr) target->PostMessage(WM_COMMAND, IDCANCEL);
    return 0;
}

CWnd* CSystemTray::CommandTarget() const
{
    return targetWnd != nullptr ? targetWnd : AfxGetMainWnd();
}

LRESULT CSystemTray::OnTrayNotification(WPARAM iconId, LPARAM mouseEvent)
{
    if (iconId != iconData_.uID) return 0;
    CWnd* target = CommandTarget();
    switch (LOWORD(mouseEvent)) {
    case WM_RBUTTONUP: {
        const TrayMenu tray(iconData_.uID);
        if (tray.popup == nullptr) return 0;
        if (target != nullptr) ShowMenu(*target, tray.popup);
        break;
    }
    case WM_LBUTTONDBLCLK:
        if (target != nullptr) ::SetForegroundWindow(target->GetSafeHwnd());
        if (const std::optional<UINT> command = DefaultCommand(); !command) {
            return 0;
        } else if (target != nullptr) {
            // Sent, not posted: the command's handler has finished before the shell's notification
            // is answered.
            target->SendMessage(WM_COMMAND, *command, 0);
        }
        break;
    case WM_MOUSEMOVE:
        // A stamp here would undo the -1 that switches hovering off. The point is remembered
        // regardless, because IconRect needs it.
        if (hoverTime != -1) hoverTime = Clock();
        RememberHoverPoint();
        break;
    default:
        break;
    }
    return 1;
}

void CSystemTray::ShowMenu(CWnd& target, HMENU popup)
{
    ::SetMenuDefaultItem(popup, defaultMenuItem_, defaultByPosition_);
    POINT cursor;
    ::GetCursorPos(&cursor);
    // The menu must belong to the foreground window to close when the user
    // clicks elsewhere; the posted WM_NULL lets it close on the first click.
    ::SetForegroundWindow(target.GetSafeHwnd());
    // TrackPopupMenu runs its own message loop, so OnTimer is still called while the menu is up
    // and relies on this flag.
    menuOpen_ = true;
    ::TrackPopupMenu(popup, 0, cursor.x, cursor.y, 0, target.GetSafeHwnd(), nullptr);
    menuOpen_ = false;
    target.PostMessage(WM_NULL);
}

std::optional<UINT> CSystemTray::DefaultCommand() const
{
    // By position the id must be looked up in the menu. With the initial values, position 0, a
    // double-click sends the first item's command.
    if (!defaultByPosition_) return defaultMenuItem_;
    const TrayMenu tray(iconData_.uID);
    if (tray.popup == nullptr) return std::nullopt;
    return ::GetMenuItemID(tray.popup, static_cast<int>(defaultMenuItem_));
}

void CSystemTray::OnTimer()
{
    // However the target went (the pop-up switched off hides the bar from
    // its own timer), the icon has its tip back.
    if (targetWnd == nullptr || !targetWnd->IsWindowVisible()) ShowTip(true);
    if (hoverTime == -1 || targetWnd == nullptr) return;
    const bool visible = targetWnd->IsWindowVisible();
    const long elapsed = Clock() - hoverTime;
    if (visible && elapsed > hoverWindow) {
        POINT cursor;
        ::GetCursorPos(&cursor);
        RECT bounds;
        targetWnd->GetWindowRect(&bounds);
        if (::PtInRect(&bounds, cursor)) {
            hoverTime = Clock();
        } else {
            targetWnd->ShowWindow(SW_HIDE);
            ShowTip(true);
        }
    } else if (!visible && elapsed < hoverWindow && !menuOpen_) {
        // Above the notes, but without the keyboard: the user may be typing
        // in a dialog while the pointer crosses the icon, and an active bar
        // that hides again hands the keyboard to whatever window lies below.
        // The shell's tip would stand over the bar, beside the icon: it
        // is taken away while the bar shows, and the bar says what it is.
        ShowTip(false);
        targetWnd->ShowWindow(SW_SHOWNOACTIVATE);
        ::SetWindowPos(targetWnd->GetSafeHwnd(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
}

void CSystemTray::ShowTip(bool shown)
{
    if (!enabled_ || hidden_ || tipShown_ == shown) return;
    tipShown_ = shown;
    iconData_.uFlags = NIF_TIP;
    if (shown) {
        std::memcpy(iconData_.szTip, tip_, sizeof iconData_.szTip);
    } else {
        iconData_.szTip[0] = '\0';
    }
    CallShell(NIM_MODIFY);
}

void CSystemTray::RememberHoverPoint()
{
    POINT cursor;
    if (::GetCursorPos(&cursor)) hoverPoint_ = cursor;
}

std::optional<RECT> CSystemTray::IconRect() const
{
    if (const std::optional<RECT> shown = ShellIconRect(iconData_.hWnd, iconData_.uID)) return shown;
    if (!hoverPoint_) return std::nullopt;
    // The pointer lay somewhere on the icon: the icon lies within an icon's
    // size of it on every side.
    const int width = ::GetSystemMetrics(SM_CXSMICON);
    const int height = ::GetSystemMetrics(SM_CYSMICON);
    // For a 16 x 16 icon and a pointer at (1000, 740) this gives 984, 724, 1016, 756: twice the
    // icon's size each way.
    return RECT{hoverPoint_->x - width, hoverPoint_->y - height, hoverPoint_->x + width, hoverPoint_->y + height};
}

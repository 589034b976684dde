#include "QuickBarDlg.h"

#include <algorithm>

#include "AboutDlg.h"
#include "ComposeDlg.h"
#include "ConfigDlg.h"
#include "NoteDlg.h"
#include "NoteList.h"
#include "ServerSocket.h"
#include "Settings.h"
#include "SystemTray.h"

CQuickBarDlg::CQuickBarDlg(CSystemTray& trayIcon, CServerSocket& serverSocket, CNoteList& noteList,
                           Settings& settings, CWnd* parent)
    : CMapped(IDD_QUICKBAR, parent, palette::noteInk),
      trayIcon_(trayIcon),
      serverSocket_(serverSocket),
      noteList_(noteList),
      settings_(settings)
{
}

const CQuickBarDlg::MessageEntries CQuickBarDlg::messageEntries = {
    Command<&CQuickBarDlg::OnNewMessage>(ID_NEWMESSAGE),
    Command<&CQuickBarDlg::OnHideAll>(ID_HIDEALL),
    Command<&CQuickBarDlg::OnConfigure>(ID_CONFIGURE),
    Command<&CQuickBarDlg::OnAbout>(ID_ABOUT),
    Command<&CQuickBarDlg::OnRestoreAll>(IDC_QUICKBAR_RESTOREALL),
    Timer<&CQuickBarDlg::OnTimer>(barTimerId),
    Command<&CQuickBarDlg::OnRestoreAll>(ID_RESTOREALL),
    Command<&CQuickBarDlg::OnExit>(ID_EXIT),
    WindowMessage<&CQuickBarDlg::OnWindowPosChanging>(WM_WINDOWPOSCHANGING),
};

void CQuickBarDlg::DoDataExchange(CDataExchange* dx)
{
    DDX_Control(dx, IDC_DRAG, dragButton_);
}

BOOL CQuickBarDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetWindowText("Memotak Quick Bar");  // never drawn: the bar has no caption
    SetTimer(barTimerId, barTimerPeriod);
    SetButtonIcon(IDC_QUICKBAR_RESTOREALL, IDI_RESTOREALL);
    SetButtonIcon(IDC_QUICKBAR_NEWMESSAGE, IDI_NEWMESSAGE);
    SetButtonIcon(IDC_QUICKBAR_HIDEALL, IDI_HIDE);
    ArmDragHandle(dragButton_);
    return TRUE;
}

BOOL CQuickBarDlg::PreTranslateMessage(MSG* message)
{
    if (message->message >= WM_KEYFIRST && message->message <= WM_KEYLAST && !IsWindowVisible()) return TRUE;
    return CPaperDlg::PreTranslateMessage(message);
}

void CQuickBarDlg::OnTimer()
{
    RECT bar;
    GetWindowRect(&bar);
    POINT cursor;
    ::GetCursorPos(&cursor);
    if (trayIcon_.hoverTime == -1) {
        ShowWindow(SW_HIDE);
    } else if (IsWindowVisible() && ::PtInRect(&bar, cursor)) {
        // Only the bar the user sees counts: a cursor resting where the
        // hidden bar stands (over the splash, over a note) is no hover.
        trayIcon_.hoverTime = trayIcon_.Clock();
    }
    if (serverSocket_.connected != connectedMirror_) {
        connectedMirror_ = serverSocket_.connected;
        ::EnableWindow(GetDlgItem(IDC_QUICKBAR_NEWMESSAGE), connectedMirror_);
    }
}

void CQuickBarDlg::OnNewMessage()
{
    if (composing_.BringForward()) return;
    if (!connectedMirror_) {
        ::MessageBoxA(GetSafeHwnd(), notConnectedText, notConnectedCaption,
                      MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
        return;
    }
    ComposeAndSend(serverSocket_, serverSocket_.userName, composing_);
}

void CQuickBarDlg::OnHideAll()
{
    if (trayIcon_.hoverTime != -1) trayIcon_.hoverTime = 0;
    for (CNoteDlg& note : noteList_) note.ShowWindow(SW_HIDE);
}

// Shows hidden and minimised notes alike, at their normal size and place.
void CQuickBarDlg::OnRestoreAll()
{
    for (CNoteDlg& note : noteList_) note.ShowWindow(SW_SHOWNORMAL);
}

void CQuickBarDlg::OnConfigure()
{
    if (configuring_.BringForward()) return;
    const CDialogMark::Hold held(configuring_);
    MarkedDialog<CConfigDlg> dialog(configuring_, settings_);
    if (dialog.DoModal() == IDOK) settings_.popupEnabled = dialog.popupEnabled;
}

void CQuickBarDlg::OnAbout()
{
    if (showingAbout_.BringForward()) return;
    const CDialogMark::Hold held(showingAbout_);
    MarkedDialog<CAboutDlg> dialog(showingAbout_);
    dialog.DoModal();
}

// Every dialog and box still open ends first, then the main window's run,
// and with it the program.
void CQuickBarDlg::OnExit()
{
    CDialog::EndEveryModalRun(IDCANCEL);
    CDialog::OnCancel();
}

void CQuickBarDlg::OnCancel()
{
    OnExit();
}

// The bar is placed once, when it first pops up, beside the tray icon, and
// stays there until the user drags it elsewhere: placed anew at every show
// it would follow the pointer onto the notes.
LRESULT CQuickBarDlg::OnWindowPosChanging(WPARAM, LPARAM lParam)
{
    auto* position = reinterpret_cast<WINDOWPOS*>(lParam);
    if ((position->flags & SWP_SHOWWINDOW) != 0 && !placed_) {
        const POINT place = PlaceBesideTrayArea();
        position->x = place.x;
        position->y = place.y;
        position->flags &= ~SWP_NOMOVE;
        placed_ = true;
    }
    return Default();
}

POINT CQuickBarDlg::PlaceBesideTrayArea() const
{
    // The icon itself where its place is known; otherwise the taskbar's
    // notification area, or at last the cursor, which rests on the icon
    // when the bar first pops up. An icon's size and a margin are kept
    // clear around a point, so that the bar stands beside the icon rather
    // than over it.
    RECT anchor{};
    const HWND taskbar = ::FindWindowA("Shell_TrayWnd", nullptr);
    const HWND trayArea = taskbar != nullptr ? ::FindWindowExA(taskbar, nullptr, "TrayNotifyWnd", nullptr) : nullptr;
    if (const std::optional<RECT> icon = trayIcon_.IconRect()) {
        anchor = {icon->left - iconMargin, icon->top - iconMargin, icon->right + iconMargin, icon->bottom + iconMargin};
    } else if (trayArea != nullptr) {
        ::GetWindowRect(trayArea, &anchor);
    } else {
        POINT cursor;
        ::GetCursorPos(&cursor);
        const int clearX = ::GetSystemMetrics(SM_CXSMICON) + iconMargin;
        const int clearY = ::GetSystemMetrics(SM_CYSMICON) + iconMargin;
        anchor = {cursor.x - clearX, cursor.y - clearY, cursor.x + clearX, cursor.y + clearY};
    }
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoA(::MonitorFromRect(&anchor, MONITOR_DEFAULTTONEAREST), &monitor);
    const RECT& work = monitor.rcWork;
    RECT bar;
    GetWindowRect(&bar);
    const LONG width = bar.right - bar.left;
    const LONG height = bar.bottom - bar.top;
    // Away from the screen's edge that holds the notification area.
    const bool below = anchor.top < (work.top + work.bottom) / 2;
    LONG x = anchor.right - width;
    LONG y = below ? std::max(anchor.bottom, work.top) : std::min(anchor.top, work.bottom) - height;
    x = std::clamp(x, work.left, std::max(work.left, work.right - width));
    y = std::clamp(y, work.top, std::max(work.top, work.bottom - height));
    return {x, y};
}

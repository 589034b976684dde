#include "MainDlg.h"

#include "Afx.h"
#include "SystemTray.h"
#include "WinApp.h"
#include "resource.h"

CMainDlg::CMainDlg(const Settings& startupSettings, CSystemTray& trayIcon)
    : CMapped(IDD_MAIN, nullptr), trayIcon_(trayIcon), settings_(startupSettings)
{
}

const CMainDlg::MessageEntries CMainDlg::messageEntries = {
    Timer<&CMainDlg::OnConnectionTimer>(connectionTimerId),
    Timer<&CMainDlg::OnSplashTimer>(splashTimerId),
    WindowMessage<&CMainDlg::OnQueryEndSession>(WM_QUERYENDSESSION),
    WindowMessage<&CMainDlg::OnEndSession>(WM_ENDSESSION),
    WindowMessage<&CMainDlg::OnShowServerErrors>(showServerErrorsMessage),
};

BOOL CMainDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    FitToSplashPicture();
    SetWindowText("Memotak by QZ");

    trayIcon_.SetIcon(IDI_STOP);
    trayIcon_.SetTip(TrayTip().c_str());
    ReadPopupSetting(settings_);
    if (settings_.popupEnabled == 0) trayIcon_.hoverTime = -1;

    SetTimer(connectionTimerId, connectionTimerPeriod);
    SetTimer(splashTimerId, splashTime);

    serverSocket_.Create();  // any local port, a stream socket, all six events
    serverSocket_.TryConnect(settings_.serverName, settings_.port);

    quickBar_.Create(IDD_QUICKBAR, this);  // starts hidden
    trayIcon_.targetWnd = &quickBar_;
    return TRUE;
}

void CMainDlg::OnCancel()
{
    CDialog::EndEveryModalRun(IDCANCEL);
}

// The session may end: a compose dialog with typed text does not hold it
// up (the text goes, as it does on Exit); nothing else could be lost.
LRESULT CMainDlg::OnQueryEndSession(WPARAM, LPARAM)
{
    return TRUE;
}

LRESULT CMainDlg::OnEndSession(WPARAM ending, LPARAM)
{
    if (!ending) return 0;  // another program refused: the session goes on
    trayIcon_.HideIcon();
    serverSocket_.Close();
    CDialog::EndEveryModalRun(IDCANCEL);
    return 0;
}

// The window has no border: sized to the picture, the picture fills it.
void CMainDlg::FitToSplashPicture()
{
    RECT picture;
    ::GetClientRect(GetDlgItem(IDC_SPLASH_PICTURE), &picture);
    RECT window;
    GetWindowRect(&window);
    MoveWindow(window.left, window.top, picture.right - picture.left, picture.bottom - picture.top, TRUE);
}

void CMainDlg::OnConnectionTimer()
{
    if (serverSocket_.connected != lastConnected_) {
        lastConnected_ = serverSocket_.connected;
        trayIcon_.SetIcon(lastConnected_ ? IDI_MEMOTAK : IDI_STOP);
    }
    // The tip says whether the messages cross the network encrypted.
    if (const std::string tip = TrayTip(); tip != trayIcon_.Tip()) trayIcon_.SetTip(tip.c_str());
    if (!serverSocket_.connected) serverSocket_.TryConnect(settings_.serverName, settings_.port);
}

void CMainDlg::OnSplashTimer()
{
    ShowWindow(SW_HIDE);
    KillTimer(splashTimerId);
}

void CMainDlg::OnMessageReceived(const Message& message)
{
    if (!noteList_.HasNote(message.id)) noteList_.ShowNewNote(message);
}

void CMainDlg::OnServerError(const CString& text)
{
    // Shown once the read that brought it has been handled whole; at once
    // when there is no window to wait with.
    if (!errorBoxes_.Add(text)) return;
    if (GetSafeHwnd() == nullptr || !PostMessage(showServerErrorsMessage)) errorBoxes_.ShowWaiting();
}

LRESULT CMainDlg::OnShowServerErrors(WPARAM, LPARAM)
{
    errorBoxes_.ShowWaiting();
    return 0;
}

void CMainDlg::OnSecureConnectionRefused(const CString& text)
{
    // The same road as the server's own errors: one box at a time, shown
    // once the event that brought it has been handled.
    OnServerError(text);
}

std::string CMainDlg::TrayTip() const
{
    if (!serverSocket_.connected) return "Memotak: not connected";
    // Signed on: the name the server took, so a user sees whose it is.
    if (serverSocket_.signedOn) return "Memotak: signed on as " + serverSocket_.signedOnName.Str() + ", encrypted";
    return serverSocket_.encrypted ? "Memotak: connected, encrypted" : "Memotak: connected, not encrypted";
}

void CMainDlg::OnReadFailed()
{
    AfxMessageBox("Error occurred");
}

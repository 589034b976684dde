#include "MainDlg.h"

#include "Afx.h"
#include "SystemTray.h"
#include "WinApp.h"
#include "resource.h"

CMainDlg::CMainDlg(const Settings& startupSettings) : CDialog(IDD_MAIN, nullptr), settings(startupSettings)
{
    serverSocket.events = this;
}

const MessageMap* CMainDlg::ClassMessageMap()
{
    static constexpr MessageMapEntry entries[] = {
        Map::Timer<&CMainDlg::OnTimer>(),
        Map::Message<&CMainDlg::OnQueryEndSession>(WM_QUERYENDSESSION),
        Map::Message<&CMainDlg::OnEndSession>(WM_ENDSESSION),
    };
    static const MessageMap map{CDialog::ClassMessageMap(), entries};
    return &map;
}

BOOL CMainDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    FitToSplashPicture();
    SetWindowText("Memotak by QZ");

    trayIcon->SetIcon(IDI_STOP);
    settings.popupEnabled = static_cast<int>(AfxGetApp()->GetProfileInt("Display", "PopUp", 1));
    if (settings.popupEnabled == 0) trayIcon->hoverTime = -1;

    SetTimer(connectionTimerId, 1000);
    SetTimer(splashTimerId, 2000);

    serverSocket.Create();  // any local port, a stream socket, all six events
    serverSocket.TryConnect(settings.serverName, settings.port);

    quickBar.Create(IDD_QUICKBAR, this);  // starts hidden
    quickBar.serverSocket = &serverSocket;
    quickBar.noteList = &noteList;
    quickBar.trayIcon = trayIcon;
    quickBar.settings = &settings;
    trayIcon->targetWnd = &quickBar;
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
    trayIcon->HideIcon();
    serverSocket.Close();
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

void CMainDlg::OnTimer(UINT_PTR timerId)
{
    if (timerId == connectionTimerId) {
        if (serverSocket.connected != lastConnected) {
            lastConnected = serverSocket.connected;
            trayIcon->SetIcon(lastConnected ? IDI_MEMOTAK : IDI_STOP);
        }
        if (!serverSocket.connected) serverSocket.TryConnect(settings.serverName, settings.port);
    } else if (timerId == splashTimerId) {
        ShowWindow(SW_HIDE);
        KillTimer(splashTimerId);
    }
    Default();
}

void CMainDlg::OnMessageReceived(const Message& message)
{
    if (!noteList.HasNote(message.id)) noteList.ShowNewNote(message);
}

void CMainDlg::OnServerError(const CString& text)
{
    errorBoxes_.Report(text);
}

void CMainDlg::OnReadFailed()
{
    AfxMessageBox("Error occurred");
}

#include "MainDlg.h"

#include "Afx.h"
#include "Settings.h"
#include "SystemTray.h"
#include "WinApp.h"
#include "resource.h"

CMainDlg::CMainDlg() : CDialog(IDD_MAIN, nullptr) {}

const MessageMap* CMainDlg::ClassMessageMap()
{
    static constexpr MessageMapEntry entries[] = {
        Map::Timer<&CMainDlg::OnTimer>(),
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
    g_popupEnabled = static_cast<int>(AfxGetApp()->GetProfileInt("Display", "PopUp", 1));
    if (g_popupEnabled == 0) trayIcon->hoverTime = -1;

    SetTimer(connectionTimerId, 1000);
    SetTimer(splashTimerId, 2000);

    serverSocket.Create();  // any local port, a stream socket, all six events
    serverSocket.TryConnect(g_serverName, g_port);
    return TRUE;
}

// The window has no border: sized to the picture, the picture fills it.
void CMainDlg::FitToSplashPicture()
{
    RECT picture;
    ::GetClientRect(GetDlgItem(IDC_SPLASH), &picture);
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
        if (!serverSocket.connected) serverSocket.TryConnect(g_serverName, g_port);
    } else if (timerId == splashTimerId) {
        ShowWindow(SW_HIDE);
        KillTimer(splashTimerId);
    }
    Default();
}

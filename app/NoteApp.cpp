#include "NoteApp.h"

#include "Afx.h"
#include "AsyncSocket.h"
#include "MainDlg.h"
#include "Settings.h"
#include "TlsChannel.h"
#include "resource.h"

CNoteApp theApp;

BOOL CNoteApp::InitInstance()
{
    if (!AfxSocketInit()) {
        AfxMessageBox(IDS_SOCKETS_FAILED);
        return FALSE;
    }
    SetRegistryKey("Tarvenix");
    Settings settings;
    ReadMachineSettings(settings);
    // A server certificate checked by its chain: the machine's chain engine
    // is made while the program starts, not at the first check.
    CTrustWarmUp trustWarmUp;
    if (settings.encryption != 0 && settings.serverCertificate.IsEmpty()) trustWarmUp.Start();

    CMainDlg mainWindow(settings, trayIcon_);
    SetMainWnd(&mainWindow);
    const HICON connectedIcon = ::LoadIconA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(IDI_MEMOTAK));
    if (!trayIcon_.Create(&mainWindow, trayCallbackMessage, "Memotak", connectedIcon, trayIconId)) {
        SetMainWnd(nullptr);
        return FALSE;
    }
    trayIcon_.SetMenuDefaultItem(0, TRUE);

    mainWindow.DoModal();

    trayIcon_.HideIcon();
    SetMainWnd(nullptr);
    return FALSE;  // the program has run inside the main window's modal run
}

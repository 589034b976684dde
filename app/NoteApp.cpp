#include "NoteApp.h"

#include "Afx.h"
#include "AsyncSocket.h"
#include "MainDlg.h"
#include "Settings.h"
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

    CMainDlg mainWindow(settings);
    m_pMainWnd = &mainWindow;
    const HICON connectedIcon = ::LoadIconA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(IDI_MEMOTAK));
    if (!trayIcon.Create(&mainWindow, trayCallbackMessage, "Memotak", connectedIcon, trayIconId)) {
        m_pMainWnd = nullptr;
        return FALSE;
    }
    trayIcon.SetMenuDefaultItem(0, TRUE);
    mainWindow.trayIcon = &trayIcon;

    mainWindow.DoModal();

    trayIcon.HideIcon();
    m_pMainWnd = nullptr;
    return FALSE;  // the program has run inside the main window's modal run
}

// CMainDlg: the hidden main window. It shows the splash picture for two
// seconds, holds the connection, and every second shows the connection's
// state on the tray icon and re-connects while it is down.
#pragma once

#include "Dialog.h"
#include "ServerSocket.h"

class CSystemTray;

class CMainDlg : public CDialog {
public:
    CMainDlg();

    CSystemTray* trayIcon = nullptr;
    CServerSocket serverSocket;
    // The connection state last shown on the tray icon.
    int lastConnected = 0;

    static constexpr UINT_PTR connectionTimerId = 25;
    static constexpr UINT_PTR splashTimerId = 30;

protected:
    BOOL OnInitDialog() override;

    static const MessageMap* ClassMessageMap();
    const MessageMap* GetMessageMap() const override { return ClassMessageMap(); }

private:
    void OnTimer(UINT_PTR timerId);
    void FitToSplashPicture();
};

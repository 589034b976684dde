// CNoteApp: the application. Its start-up reads the settings, puts the icon
// into the notification area and runs the hidden main window, inside whose
// modal run the whole life of the program takes place.
#pragma once

#include "SystemTray.h"
#include "WinApp.h"

class CNoteApp : public CWinApp {
public:
    BOOL InitInstance() override;

    // The tray icon's callback message and id (the id is also the tray menu's).
    static constexpr UINT trayCallbackMessage = WM_USER + 200;
    static constexpr UINT trayIconId = 143;

private:
    // In the notification area for the whole run.
    CSystemTray trayIcon_;
};

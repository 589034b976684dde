// CNoteApp: the application. Its start-up reads the settings, puts the icon
// into the notification area and runs the hidden main window, inside whose
// modal run the whole life of the program takes place.
#pragma once

#include "SystemTray.h"
#include "WinApp.h"
#include "resource.h"

class CNoteApp : public CWinApp {
public:
    BOOL InitInstance() override;

    // The tray icon's callback message and id. The tray icon finds its menu
    // by its id, so the id is the menu's.
    static constexpr UINT trayCallbackMessage = WM_USER + 200;
    static constexpr UINT trayIconId = IDR_TRAYMENU;

private:
    // In the notification area for the whole run.
    CSystemTray trayIcon_;
};

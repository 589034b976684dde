// The tray icon of the tests: the program's callback message and icon id,
// a clock the test sets, and the shell calls recorded (and still made).
#pragma once

#include <windows.h>

#include <vector>

#include "NoteApp.h"
#include "SystemTray.h"

class TestTray : public CSystemTray {
public:
    static constexpr UINT callbackMessage = CNoteApp::trayCallbackMessage;
    static constexpr UINT iconId = CNoteApp::trayIconId;

    long now = 100000;
    // The program's own clock instead of `now`.
    bool realClock = false;
    std::vector<DWORD> shellActions;
    std::vector<UINT> shellFlags;

    // The hover timer's tick, now.
    void Tick() { SendMessage(WM_TIMER, hoverTimerId); }
    // A mouse notification from the shell, for this icon or another.
    LRESULT Notify(LPARAM mouseEvent, WPARAM id = iconId) { return SendMessage(callbackMessage, id, mouseEvent); }
    void MouseOverIcon() { Notify(WM_MOUSEMOVE); }

    long Clock() const override { return realClock ? CSystemTray::Clock() : now; }

protected:
    BOOL CallShell(DWORD action) override;
};

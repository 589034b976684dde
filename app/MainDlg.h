// CMainDlg: the hidden main window. It shows the splash picture for two
// seconds, holds the connection and the notes, and every second shows the
// connection's state on the tray icon and re-connects while it is down.
#pragma once

#include <string>

#include "Dialog.h"
#include "NoteList.h"
#include "QuickBarDlg.h"
#include "ServerErrorBoxes.h"
#include "ServerEvents.h"
#include "ServerSocket.h"
#include "Settings.h"

class CSystemTray;

class CMainDlg : public CMapped<CMainDlg, CDialog>, private IServerEvents {
public:
    static const MessageEntries messageEntries;

    // `trayIcon` shows the connection's state and targets the quick bar; it
    // is the application's and outlives the main window.
    CMainDlg(const Settings& startupSettings, CSystemTray& trayIcon);

    // The settings as the program runs with them, the connection, the
    // notes and the quick bar, for whoever drives the main window.
    const Settings& RunningSettings() const { return settings_; }
    CServerSocket& Connection() { return serverSocket_; }
    CNoteList& Notes() { return noteList_; }
    CQuickBarDlg& QuickBar() { return quickBar_; }

    static constexpr UINT_PTR connectionTimerId = 25;
    static constexpr UINT connectionTimerPeriod = 1000;
    // The splash picture shows this long, then the timer hides it for good.
    static constexpr UINT_PTR splashTimerId = 30;
    static constexpr UINT splashTime = 2000;

protected:
    BOOL OnInitDialog() override;
    // Ends the program: every dialog and message box still open inside the
    // main window's run ends first, so no window outlives its handler.
    void OnCancel() override;

private:
    CSystemTray& trayIcon_;
    // As start-up read them; the connection uses these for the whole run.
    Settings settings_;
    CServerSocket serverSocket_{this, ConnectionSecurity{settings_.encryption != 0, settings_.serverCertificate.Str(),
                                                         settings_.servicePrincipal.Str()}};
    // Declared after the connection, so the notes go first at the end.
    CNoteList noteList_{serverSocket_};
    // Its window goes with the main window's at the end of the run.
    CQuickBarDlg quickBar_{trayIcon_, serverSocket_, noteList_, settings_};
    // The connection state last shown on the tray icon.
    int lastConnected_ = 0;

    // Shows the connection's state on the tray icon; re-connects while it is down.
    void OnConnectionTimer();
    // Hides the splash picture for good.
    void OnSplashTimer();
    // The tray icon's tip for the connection's state.
    std::string TrayTip() const;
    void FitToSplashPicture();
    // Windows ends the session (log-off, shut-down): the program ends as
    // Exit ends it, and what must not outlive the session goes at once,
    // since the process may be ended as soon as WM_ENDSESSION returns.
    LRESULT OnQueryEndSession(WPARAM, LPARAM);
    LRESULT OnEndSession(WPARAM ending, LPARAM);

    void OnMessageReceived(const Message& message) override;
    void OnServerError(const CString& text) override;
    void OnReadFailed() override;
    void OnSecureConnectionRefused(const CString& text) override;
    LRESULT OnShowServerErrors(WPARAM, LPARAM);
    static constexpr UINT showServerErrorsMessage = WM_APP + 1;

    // The server's error texts: one box at a time, however fast they come.
    CServerErrorBoxes errorBoxes_{[this] { return IsModalRunEnding(); }};
};

// CQuickBarDlg: the small strip of icon buttons that pops up while the
// mouse rests on the tray icon. It is the tray icon's target window, so it
// carries out every command of the tray menu and of its own buttons: New
// Message, Hide All, Restore All, Configure, About and Exit.
#pragma once

#include "DialogMark.h"
#include "DragButton.h"
#include "PaperDlg.h"
#include "resource.h"

class CNoteList;
class CServerSocket;
class CSystemTray;
struct Settings;

class CQuickBarDlg : public CMapped<CQuickBarDlg, CPaperDlg> {
public:
    static const MessageEntries messageEntries;

    // Keys reach the bar only while the user sees it. The tray menu makes
    // the hidden bar the foreground window (a menu must belong to it to
    // close properly); a menu closed with Escape leaves the keyboard there,
    // and a second Escape would end the program unseen.
    BOOL PreTranslateMessage(MSG* message) override;

    // The bar carries out its commands on these; none is owned, and all
    // outlive the bar. `settings` are the running program's: Configure
    // shows them and keeps the pop-up switch chosen last.
    CQuickBarDlg(CSystemTray& trayIcon, CServerSocket& serverSocket, CNoteList& noteList, Settings& settings,
                 CWnd* parent = nullptr);

    static constexpr UINT_PTR barTimerId = 35;
    static constexpr UINT barTimerPeriod = 100;
    static constexpr char notConnectedText[] = "No connection with server....";
    static constexpr char notConnectedCaption[] = "Not connected";
    // Room left around a tray icon when the bar pops up beside it.
    static constexpr int iconMargin = 8;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    // Esc on the bar ends the program, as Exit does.
    void OnCancel() override;
    // What the bar opens stands in the middle of the screen, never over the
    // bar and the tray icon beside it.
    bool KeepsOwnedDialogsOffItself() const override { return true; }
    // Shown, the bar stands above the notes: a note that comes up meanwhile
    // goes below it.
    bool StaysAbovePlainWindows() const override { return true; }

private:
    void OnNewMessage();
    void OnHideAll();
    void OnRestoreAll();
    void OnConfigure();
    void OnAbout();
    void OnExit();
    void OnTimer();
    LRESULT OnWindowPosChanging(WPARAM, LPARAM lParam);

    // Where the bar first pops up: beside the tray icon (or the
    // notification area), inside the work area, on the side away from the
    // screen's edge.
    POINT PlaceBesideTrayArea() const;

    CSystemTray& trayIcon_;
    CServerSocket& serverSocket_;
    CNoteList& noteList_;
    Settings& settings_;
    CDragButton dragButton_;
    // The connection state the New Message button shows.
    int connectedMirror_ = 1;
    // A command whose dialog is open already brings that one forward
    // instead of opening another.
    CDialogMark composing_;
    CDialogMark configuring_;
    CDialogMark showingAbout_;
    // Whether the bar has its place: beside the icon since it first popped
    // up, or wherever the user has dragged it since.
    bool placed_ = false;
};

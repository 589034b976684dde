// CSystemTray: the program's icon in the notification area, with its tray
// menu and the hover tracking that shows and hides the target window.
//
// It is also a window: a hidden 10 x 10 pop-up that receives the shell's
// mouse notifications for the icon and runs the hover timer.
#pragma once

#include <optional>

#include "Wnd.h"

// The shell's icon record in its original 88-byte layout, which every
// version of the shell accepts.
struct TrayIconData {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    CHAR szTip[64];
};

class CSystemTray : public CMapped<CSystemTray, CWnd> {
public:
    static const MessageEntries messageEntries;

    CSystemTray();
    ~CSystemTray() override;

    // Clock value (ClockMilliseconds) of the last hover over the icon or
    // the target window; -1 switches the hover pop-up off for good.
    long hoverTime = 0;
    // Receives the menu's commands and the double-click; shown on hover.
    CWnd* targetWnd = nullptr;

    // The record the shell was last given.
    const TrayIconData& IconData() const { return iconData_; }
    // Whether the shell took the icon and it has not been removed; whether
    // HideIcon took it out of the notification area.
    bool IsEnabled() const { return enabled_ != 0; }
    bool IsHidden() const { return hidden_ != 0; }

    // Adds the icon; 1 when the shell took it.
    BOOL Create(CWnd* parent, UINT callbackMessage, const char* tip, HICON icon, UINT iconId);
    BOOL SetMenuDefaultItem(UINT item, BOOL byPosition);
    BOOL SetIcon(HICON icon);
    BOOL SetIcon(UINT iconResourceId);
    // Changes the tip (cut to what the record holds); while the target
    // shows, the icon has none, and the new tip comes when the target goes.
    BOOL SetTip(const char* tip);
    // The tip the icon has whenever the target is hidden.
    const char* Tip() const { return tip_; }
    void HideIcon();
    void RemoveIcon();

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    // The shell has started again (Explorer restarted) and lost every icon:
    // the icon goes back with its present picture and tip, unless the
    // program has taken it away.
    void OnTaskbarCreated();

    // A rectangle on the screen that holds the icon: the shell's own where
    // it says, otherwise the room an icon could take around the point where
    // the pointer was last seen on it. Nothing before either is known.
    std::optional<RECT> IconRect() const;
    // While the tray menu is open the hover timer neither shows nor raises
    // the target: a window over the menu would take the user's click.
    bool IsMenuOpen() const { return menuOpen_; }

    // The hover clock (ClockMilliseconds): what `hoverTime` counts in. The
    // quick bar refreshes the hover time by it too. Tests replace it.
    virtual long Clock() const;
    virtual LRESULT OnTrayNotification(WPARAM iconId, LPARAM mouseEvent);

    static constexpr UINT_PTR hoverTimerId = 4568;
    static constexpr UINT hoverTimerPeriod = 250;
    static constexpr long hoverWindow = 2000;
    // How old the hover time is made at Create: older than the hover
    // window, so the target does not pop up at start-up.
    static constexpr long startupHoverAge = hoverWindow + 100;

protected:

    // The shell's Shell_NotifyIconA with iconData; tests replace it.
    virtual BOOL CallShell(DWORD action);

private:
    int enabled_ = 0;
    int hidden_ = 0;
    TrayIconData iconData_{};
    UINT defaultMenuItem_ = 0;
    int defaultByPosition_ = 1;
    bool menuOpen_ = false;
    // Where the pointer was when the shell last reported it on the icon.
    std::optional<POINT> hoverPoint_;
    // The tip of Create or the last SetTip; the shell shows it only while
    // the target is hidden, since the shell puts its tip where the target
    // pops up.
    char tip_[sizeof(TrayIconData::szTip)] = {};
    bool tipShown_ = true;
    void ShowTip(bool shown);

    void OnTimer();
    // Another program asks the program to close (taskkill, an installer):
    // the target gets Exit, rather than the icon's window going alone.
    LRESULT OnClose(WPARAM, LPARAM);
    CWnd* CommandTarget() const;
    void ShowMenu(CWnd& target, HMENU popup);
    void RememberHoverPoint();
    // The command a double-click sends; none when the menu cannot be loaded.
    std::optional<UINT> DefaultCommand() const;
};

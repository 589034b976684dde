// The tray icon: the shell calls, the tray menu, the double-click command,
// hover tracking from the docked icon and the hover timer's decisions.
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SystemTray.h"
#include "TestTray.h"
#include "WinApp.h"
#include "TableRows.h"
#include "WinTestSupport.h"
#include "resource.h"

namespace {

constexpr UINT callbackMessage = TestTray::callbackMessage;
constexpr UINT iconId = TestTray::iconId;

// A plain pop-up window that stands in for the quick bar and records the
// commands it receives.
class TargetWindow : public CWnd {
public:
    TargetWindow(int x = 400, int y = 300)
    {
        CreateEx(WS_EX_TOOLWINDOW, AfxRegisterWndClass(0), "target", WS_POPUP, x, y, 120, 40, nullptr, nullptr);
    }
    std::vector<UINT> commands;

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (message == WM_COMMAND) commands.push_back(LOWORD(wParam));
        return CWnd::WindowProc(message, wParam, lParam);
    }
};

// An application whose main window the test names.
class MainWindowApp : public CWinApp {
public:
    using CWinApp::SetMainWnd;
};

HICON ProgramIcon()
{
    return ::LoadIconA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDI_MEMOTAK));
}

class SystemTrayTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tray.Create(nullptr, callbackMessage, "Memotak", ProgramIcon(), iconId));
        tray.targetWnd = &target;
    }

    TargetWindow target;
    TestTray tray;
};

TEST_F(SystemTrayTest, AddsTheIconWithTheOriginalRecord)
{
    ASSERT_EQ(tray.shellActions, std::vector<DWORD>{NIM_ADD});
    EXPECT_EQ(tray.IconData().cbSize, 88u);
    EXPECT_EQ(tray.IconData().hWnd, tray.GetSafeHwnd());  // no parent window yet: the hidden window
    EXPECT_EQ(tray.IconData().uID, iconId);
    EXPECT_EQ(tray.IconData().uCallbackMessage, callbackMessage);
    EXPECT_EQ(tray.shellFlags[0], static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
    EXPECT_STREQ(tray.IconData().szTip, "Memotak");
    EXPECT_TRUE(tray.IsEnabled());
    EXPECT_EQ(tray.hoverTime, tray.now - 2100);
    EXPECT_FALSE(tray.IsWindowVisible());
    RECT bounds;
    tray.GetWindowRect(&bounds);
    EXPECT_EQ(bounds.right - bounds.left, 10);
}

TEST_F(SystemTrayTest, ChangesThePictureAndDeletesTheIconOnce)
{
    EXPECT_TRUE(tray.SetIcon(IDI_STOP));
    tray.HideIcon();
    tray.HideIcon();
    EXPECT_FALSE(tray.SetIcon(IDI_MEMOTAK));  // the shell no longer knows the icon
    tray.RemoveIcon();                         // what the destructor does
    EXPECT_FALSE(tray.SetIcon(IDI_MEMOTAK));  // not enabled: no shell call
    EXPECT_EQ(tray.shellActions,
              (std::vector<DWORD>{NIM_ADD, NIM_MODIFY, NIM_DELETE, NIM_MODIFY, NIM_DELETE}));
    EXPECT_EQ(tray.shellFlags[1], static_cast<UINT>(NIF_ICON));
    EXPECT_EQ(tray.shellFlags[2], static_cast<UINT>(NIF_ICON));
    EXPECT_EQ(tray.shellFlags[4], 0u);
    EXPECT_TRUE(tray.IsHidden());
    EXPECT_FALSE(tray.IsEnabled());
}

// A shell that starts again has lost every icon and says so to every
// top-level window with "TaskbarCreated"; the icon comes back with the
// picture and tip it had, and not once the program has taken it away.
TEST_F(SystemTrayTest, TheIconComesBackWhenTheShellStartsAgain)
{
    ASSERT_TRUE(tray.SetIcon(IDI_STOP));
    const HICON stopSign = tray.IconData().hIcon;
    TrayIconData lost = tray.IconData();
    ASSERT_TRUE(::Shell_NotifyIconA(NIM_DELETE, reinterpret_cast<NOTIFYICONDATAA*>(&lost)));
    tray.shellActions.clear();
    tray.shellFlags.clear();

    const UINT taskbarCreated = ::RegisterWindowMessageA("TaskbarCreated");
    ::SendMessageTimeoutA(HWND_BROADCAST, taskbarCreated, 0, 0, SMTO_ABORTIFHUNG, 2000, nullptr);
    ASSERT_EQ(tray.shellActions, std::vector<DWORD>{NIM_ADD});
    EXPECT_EQ(tray.shellFlags[0], static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
    EXPECT_EQ(tray.IconData().hIcon, stopSign);
    EXPECT_STREQ(tray.IconData().szTip, "Memotak");
    TrayIconData probe = tray.IconData();
    probe.uFlags = NIF_TIP;
    EXPECT_TRUE(::Shell_NotifyIconA(NIM_MODIFY, reinterpret_cast<NOTIFYICONDATAA*>(&probe)))
        << "the shell does not know the icon again";

    tray.HideIcon();
    tray.shellActions.clear();
    tray.SendMessage(taskbarCreated);
    EXPECT_TRUE(tray.shellActions.empty()) << "an icon the program took away came back";
}

struct HoverCase {
    const char* name;
    long elapsed;
    bool visibleBefore;
    bool cursorOnTarget;
    bool visibleAfter;
    bool refreshed;
};

class HoverTimer : public SystemTrayTest, public testing::WithParamInterface<HoverCase> {};

TEST_P(HoverTimer, ShowsOrHidesTheTarget)
{
    const HoverCase& c = GetParam();
    target.ShowWindow(c.visibleBefore ? SW_SHOWNA : SW_HIDE);
    ::SetCursorPos(c.cursorOnTarget ? 420 : 5, c.cursorOnTarget ? 310 : 900);
    tray.hoverTime = tray.now - c.elapsed;
    tray.Tick();
    EXPECT_EQ(target.IsWindowVisible() != FALSE, c.visibleAfter);
    EXPECT_EQ(tray.hoverTime, c.refreshed ? tray.now : tray.now - c.elapsed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HoverTimer,
    testing::Values(HoverCase{"RecentHoverShowsTheHiddenTarget", 1999, false, false, true, false},
                    HoverCase{"OldHoverHidesTheTargetAwayFromTheCursor", 2001, true, false, false, false},
                    HoverCase{"OldHoverKeepsTheTargetUnderTheCursor", 2001, true, true, true, true},
                    HoverCase{"ExactlyTwoSecondsDoesNothingToAHiddenTarget", 2000, false, false, false, false},
                    HoverCase{"ExactlyTwoSecondsDoesNothingToAShownTarget", 2000, true, false, true, false},
                    HoverCase{"RightAfterCreateNothingShows", 2100, false, false, false, false}),
    RowName<HoverCase>);

TEST_F(SystemTrayTest, ShownTargetIsBroughtToTheTopInItsNormalState)
{
    target.ShowWindow(SW_MINIMIZE);
    target.ShowWindow(SW_HIDE);
    tray.hoverTime = tray.now;
    tray.Tick();
    EXPECT_TRUE(target.IsWindowVisible());
    EXPECT_FALSE(::IsIconic(target.GetSafeHwnd()));
}

TEST_F(SystemTrayTest, MinusOneStopsTheHoverButNotTheCommands)
{
    tray.hoverTime = -1;
    tray.Notify(WM_MOUSEMOVE);
    EXPECT_EQ(tray.hoverTime, -1);
    tray.Tick();
    EXPECT_FALSE(target.IsWindowVisible());
    target.ShowWindow(SW_SHOWNA);
    tray.Tick();
    EXPECT_TRUE(target.IsWindowVisible());

    EXPECT_EQ(tray.Notify(WM_LBUTTONDBLCLK), 1);
    EXPECT_EQ(target.commands, std::vector<UINT>{ID_NEWMESSAGE});
}

TEST_F(SystemTrayTest, IgnoresNotificationsForAnotherIcon)
{
    EXPECT_EQ(tray.Notify(WM_LBUTTONDBLCLK, iconId + 1), 0);
    tray.Notify(WM_MOUSEMOVE, iconId + 1);
    EXPECT_TRUE(target.commands.empty());
    EXPECT_EQ(tray.hoverTime, tray.now - 2100);
}

TEST_F(SystemTrayTest, DoubleClickSendsTheDefaultCommandAtOnce)
{
    EXPECT_EQ(tray.Notify(WM_LBUTTONDBLCLK), 1);
    EXPECT_EQ(target.commands, std::vector<UINT>{ID_NEWMESSAGE});

    tray.SetMenuDefaultItem(ID_ABOUT, FALSE);  // by command id
    tray.Notify(WM_LBUTTONDBLCLK);
    EXPECT_EQ(target.commands, (std::vector<UINT>{ID_NEWMESSAGE, ID_ABOUT}));
}

// What the right-click menu showed, read from inside its own loop.
struct ShownMenu {
    std::vector<std::string> texts;
    std::vector<UINT> ids;
    UINT defaultPosition = static_cast<UINT>(-1);
};

ShownMenu ReadMenu(HWND menuWindow)
{
    ShownMenu shown;
    const HMENU menu = reinterpret_cast<HMENU>(::SendMessageA(menuWindow, MN_GETHMENU, 0, 0));
    for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
        char text[128] = {};
        ::GetMenuStringA(menu, static_cast<UINT>(i), text, sizeof text, MF_BYPOSITION);
        shown.texts.push_back(text);
        shown.ids.push_back(::GetMenuItemID(menu, i));
    }
    shown.defaultPosition = ::GetMenuDefaultItem(menu, TRUE, 0);
    return shown;
}

TEST_F(SystemTrayTest, RightClickShowsTheTrayMenuAndPostsTheChosenCommand)
{
    ShownMenu shown;
    ModalWatcher chooseExit("#32768", [&](HWND menuWindow) {
        shown = ReadMenu(menuWindow);
        // Up from no selection wraps to the last entry, "Exit".
        ::PostMessageA(menuWindow, WM_KEYDOWN, VK_UP, 0);
        ::PostMessageA(menuWindow, WM_KEYDOWN, VK_RETURN, 0);
    });
    EXPECT_EQ(tray.Notify(WM_RBUTTONUP), 1);
    EXPECT_EQ(shown.texts, (std::vector<std::string>{"New Message...", "", "Restore All Memotak's",
                                                     "Hide All Memotak's", "", "About Memotak...", "Configure...",
                                                     "", "Exit"}));
    EXPECT_EQ(shown.ids, (std::vector<UINT>{ID_NEWMESSAGE, 0, ID_RESTOREALL, ID_HIDEALL, 0, ID_ABOUT,
                                            ID_CONFIGURE, 0, IDCANCEL}));
    EXPECT_EQ(shown.defaultPosition, 0u);
    EXPECT_TRUE(PumpUntil([&] { return !target.commands.empty(); }, 2000));
    EXPECT_EQ(target.commands, std::vector<UINT>{IDCANCEL});
}

TEST(SystemTrayWithoutTarget, SendsCommandsToTheMainWindowAndLeavesTheHoverAlone)
{
    MainWindowApp app;
    TargetWindow main;
    app.SetMainWnd(&main);
    TestTray tray;
    ASSERT_TRUE(tray.Create(&main, callbackMessage, "Memotak", ProgramIcon(), iconId));
    EXPECT_EQ(tray.IconData().hWnd, main.GetSafeHwnd());  // an existing parent window gets the notifications
    tray.SendMessage(callbackMessage, iconId, WM_LBUTTONDBLCLK);
    EXPECT_EQ(main.commands, std::vector<UINT>{ID_NEWMESSAGE});
    tray.hoverTime = tray.now;
    tray.SendMessage(WM_TIMER, CSystemTray::hoverTimerId);
    EXPECT_FALSE(main.IsWindowVisible());
    app.SetMainWnd(nullptr);
}

TEST(SystemTrayLifetime, DestructorTakesTheIconAndTheWindowAway)
{
    HWND window;
    {
        TestTray tray;
        ASSERT_TRUE(tray.Create(nullptr, callbackMessage, "Memotak", ProgramIcon(), iconId));
        window = tray.GetSafeHwnd();
    }
    EXPECT_FALSE(::IsWindow(window));
    // The shell has forgotten the icon: modifying it fails.
    TrayIconData probe{};
    probe.cbSize = sizeof probe;
    probe.hWnd = window;
    probe.uID = iconId;
    probe.uFlags = NIF_TIP;
    EXPECT_FALSE(::Shell_NotifyIconA(NIM_MODIFY, reinterpret_cast<NOTIFYICONDATAA*>(&probe)));
}

// The docked icon in the tray host: a real mouse move over it reaches the
// tray's notification handler. The icon is alone in the host (the "tray"
// lock), at its first place. The shell docks it about a second after it was
// added, and a move before that reaches nothing; a move to where the cursor
// already is makes no event at all. So the cursor goes back and forth
// between two points of that place until a move arrives.
TEST_F(SystemTrayTest, MouseOverTheDockedIconRefreshesTheHoverTime)
{
    if (!HostProgramExists("/usr/bin/xdotool")) GTEST_SKIP() << "no xdotool on this machine";
    tray.now = 555555;
    const auto notified = [&] { return tray.hoverTime == tray.now; };
    const POINT spots[] = {{11, 12}, {12, 13}};
    const ULONGLONG deadline = ::GetTickCount64() + 8000;
    for (size_t i = CursorPos() == spots[0] ? 1 : 0; !notified() && ::GetTickCount64() < deadline; ++i) {
        const POINT spot = spots[i % 2];
        const std::string move = "/usr/bin/xdotool mousemove " + std::to_string(spot.x) + " " + std::to_string(spot.y);
        ASSERT_TRUE(RunHostCommand(move, [&] { return CursorPos() == spot; })) << "the cursor never reached " << spot;
        PumpUntil(notified, 250);
    }
    EXPECT_TRUE(notified()) << "no mouse move arrived from the docked icon";
}

}  // namespace

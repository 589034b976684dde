// The quick bar inside a main window's modal run, as the program has it:
// shown and hidden by the hover timers (driven here by a test clock and by
// sending the timer messages), and carrying out every command of the tray
// menu and of its buttons against a loopback peer that plays the server.
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AboutDlg.h"
#include "ComposeDlg.h"
#include "ConfigDlg.h"
#include "ModalDriver.h"
#include "NoteDlg.h"
#include "NoteList.h"
#include "QuickBarDlg.h"
#include "ServerSocket.h"
#include "Settings.h"
#include "SystemTray.h"
#include "TableRows.h"
#include "TestTray.h"
#include "WinTestSupport.h"

namespace {

constexpr UINT callbackMessage = TestTray::callbackMessage;
constexpr UINT iconId = TestTray::iconId;

// Stands in for the program's main window: a modal dialog whose set-up
// makes the quick bar its own pop-up and the tray icon's target.
class TestMainDlg : public CDialog {
public:
    TestMainDlg(TestTray& tray, CServerSocket& connection, CNoteList& notes, Settings& settings)
        : CDialog(IDD_MAIN), quickBar(tray, connection, notes, settings), tray_(tray)
    {
    }

    CQuickBarDlg quickBar;
    bool newMessageEnabledAtCreation = false;

protected:
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        quickBar.Create(IDD_QUICKBAR, this);
        tray_.targetWnd = &quickBar;
        newMessageEnabledAtCreation = ::IsWindowEnabled(quickBar.GetDlgItem(IDC_QUICKBAR_NEWMESSAGE)) != FALSE;
        return TRUE;
    }

private:
    TestTray& tray_;
};

RECT WindowRect(HWND window)
{
    RECT rect{};
    ::GetWindowRect(window, &rect);
    return rect;
}

bool SameRect(const RECT& a, const RECT& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

POINT Centre(const RECT& rect)
{
    return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
}

bool MoveCursor(POINT to)
{
    ::SetCursorPos(to.x, to.y);
    return CursorPos() == to;
}

// The visible windows of this thread whose object is a `Dialog`.
template <class Dialog>
int CountOpen()
{
    int count = 0;
    for (HWND window : ThreadWindows()) {
        if (dynamic_cast<Dialog*>(CWnd::FromHandlePermanent(window)) != nullptr && ::IsWindowVisible(window)) ++count;
    }
    return count;
}

int Occurrences(const std::string& text, const std::string& word)
{
    int count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

Message MessageOf(std::int32_t id)
{
    Message message;
    message.id = id;
    message.sender = "mjones";
    message.received = COleDateTime(2002, 5, 17, 10, 20, 30);
    message.text = "See you there.";
    return message;
}

// Where the cursor rests while it is "away": well clear of where the bar
// can stand (near the cursor it first popped up at, or 0,0 before that).
constexpr POINT awayFromTheBar{1100, 900};
constexpr POINT whereTheIconIs{400, 300};

class QuickBarTest : public testing::Test, protected LoopbackServer {
protected:
    void SetUp() override
    {
        // Every case here rests on where the cursor is, so one that cannot
        // put it there fails rather than passing unseen. The program runs
        // alone (RUN_SERIAL): a cursor that does not read back is a fault of
        // the machine worth seeing, not a case to leave out.
        ASSERT_TRUE(PumpUntil([] { return MoveCursor(awayFromTheBar); }, 2000))
            << "SetCursorPos does not move the cursor here";
        const HICON icon = ::LoadIconA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDI_MEMOTAK));
        ASSERT_TRUE(tray.Create(nullptr, callbackMessage, "Memotak", icon, iconId));
        ASSERT_TRUE(connection.Create());
    }
    void TearDown() override { tray.targetWnd = nullptr; }

    void Connect() { ConnectAndGreet(connection); }

    // Everything the client sent, once it has closed its side.
    std::string AllSent()
    {
        connection.Close();
        return peer->ReceiveAtLeast(static_cast<size_t>(-1));
    }

    // Runs the main window modally through `steps`; the last one ends it.
    INT_PTR RunMain(std::vector<ModalDriver::Step> steps)
    {
        steps.insert(steps.begin(), [&] { return main.quickBar.GetSafeHwnd() != nullptr; });
        ModalDriver driver(std::move(steps));
        const INT_PTR result = main.DoModal();
        EXPECT_TRUE(driver.Done()) << "stopped at step " << driver.StepsDone();
        return result;
    }

    CQuickBarDlg& Bar() { return main.quickBar; }
    bool BarShown() { return Bar().IsWindowVisible() != FALSE; }
    void TickBar() { Bar().SendMessage(WM_TIMER, CQuickBarDlg::barTimerId); }
    // Exit as the tray menu gives it.
    void Exit() { Bar().PostMessage(WM_COMMAND, ID_EXIT); }
    bool NewMessageEnabled() { return ::IsWindowEnabled(Bar().GetDlgItem(IDC_QUICKBAR_NEWMESSAGE)) != FALSE; }

    // The mouse on the tray icon, then the hover timer's tick.
    void Hover()
    {
        MoveCursor(whereTheIconIs);
        tray.MouseOverIcon();
        tray.Tick();
    }

    TestTray tray;
    CServerSocket connection;
    CNoteList notes{connection};
    Settings settings{CString("127.0.0.1"), 4242, 1, 0, CString()};
    TestMainDlg main{tray, connection, notes, settings};
};

// After a hover, the bar stays while the hover is at most 2000 ms old or
// the cursor is on it, and goes at the first tick after that.
struct HoverCase {
    const char* name;
    bool cursorOnBar;
    long elapsed;
    bool shownAfter;
    // The case's name in test listings, not its bytes.
};

class HoverTest : public QuickBarTest, public testing::WithParamInterface<HoverCase> {};

TEST_P(HoverTest, ShowsTheBarAfterAHoverAndHidesItOnceTheCursorHasLeft)
{
    const HoverCase& c = GetParam();
    bool shownBeforeHover = true, shownAfterHover = false, insideWorkArea = false, shownAfter = !c.shownAfter;
    long hoverTimeAfter = 0;
    const INT_PTR result = RunMain({[&] {
        tray.Tick();
        shownBeforeHover = BarShown();  // just after Create the last hover is 2100 ms old
        Hover();
        shownAfterHover = BarShown();
        RECT work{};
        ::SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
        const RECT bar = WindowRect(Bar().GetSafeHwnd());
        insideWorkArea = bar.left >= work.left && bar.top >= work.top && bar.right <= work.right &&
                         bar.bottom <= work.bottom;
        MoveCursor(c.cursorOnBar ? Centre(bar) : awayFromTheBar);
        tray.now += c.elapsed;
        TickBar();
        tray.Tick();
        shownAfter = BarShown();
        hoverTimeAfter = tray.hoverTime;
        Exit();
        return true;
    }});
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_FALSE(shownBeforeHover);
    EXPECT_TRUE(shownAfterHover);
    EXPECT_TRUE(insideWorkArea);
    EXPECT_EQ(shownAfter, c.shownAfter);
    EXPECT_EQ(hoverTimeAfter, c.cursorOnBar ? tray.now : tray.now - c.elapsed);
}

INSTANTIATE_TEST_SUITE_P(Hover, HoverTest,
                         testing::Values(HoverCase{"KeptJustAfterTheHover", false, 0, true},
                                         HoverCase{"KeptAt2000Ms", false, 2000, true},
                                         HoverCase{"HiddenAfter2001MsAway", false, 2001, false},
                                         HoverCase{"KeptWhileTheCursorIsOnTheBar", true, 60000, true}),
                         RowName<HoverCase>);

// Only the visible bar counts: the cursor resting where the hidden bar
// stands is no hover.
TEST_F(QuickBarTest, CursorWhereTheHiddenBarStandsDoesNotShowIt)
{
    bool hidden = false, shownAgain = true;
    const INT_PTR result = RunMain({[&] {
        Hover();
        const RECT bar = WindowRect(Bar().GetSafeHwnd());
        MoveCursor(awayFromTheBar);
        tray.now += 2001;
        tray.Tick();
        hidden = !BarShown();
        MoveCursor(Centre(bar));
        tray.now += 5000;
        TickBar();
        tray.Tick();
        shownAgain = BarShown();
        Exit();
        return true;
    }});
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(hidden);
    EXPECT_FALSE(shownAgain);
}

// With the real clock and timers: once the pointer rests on the icon, the
// bar is there within a fraction of a second. The second hover comes right
// after the tick that hid the bar, so the wait is a whole timer period.
TEST_F(QuickBarTest, TheBarComesWithinAFractionOfASecondOfAHover)
{
    ULONGLONG hoveredAt = 0, shownAt = 0;
    const INT_PTR result = RunMain({[&] {
                                        tray.realClock = true;
                                        Hover();
                                        return true;
                                    },
                                    [&] {
                                        if (!BarShown()) return false;
                                        MoveCursor(awayFromTheBar);
                                        return true;
                                    },
                                    [&] {
                                        if (BarShown()) return false;
                                        MoveCursor(whereTheIconIs);
                                        tray.MouseOverIcon();
                                        hoveredAt = ::GetTickCount64();
                                        return true;
                                    },
                                    [&] {
                                        if (!BarShown()) return false;
                                        shownAt = ::GetTickCount64();
                                        Exit();
                                        return true;
                                    }});
    EXPECT_EQ(result, IDCANCEL);
    ASSERT_NE(shownAt, 0u);
    EXPECT_LT(shownAt - hoveredAt, 600u) << "the bar came " << shownAt - hoveredAt << " ms after the hover";
}

// Pop-ups switched off: hovering changes nothing, and the bar's own timer
// hides the bar at every tick, even one shown some other way.
TEST_F(QuickBarTest, NeverShownWithPopUpsOff)
{
    bool shownAfterHover = true, shownAfterBarTick = true;
    long hoverTime = 0;
    const INT_PTR result = RunMain({[&] {
        tray.hoverTime = -1;
        Hover();
        shownAfterHover = BarShown();
        hoverTime = tray.hoverTime;
        Bar().ShowWindow(SW_SHOWNORMAL);
        MoveCursor(Centre(WindowRect(Bar().GetSafeHwnd())));
        TickBar();
        shownAfterBarTick = BarShown();
        Exit();
        return true;
    }});
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_FALSE(shownAfterHover);
    EXPECT_EQ(hoverTime, -1);
    EXPECT_FALSE(shownAfterBarTick);
}

// Three notes, one of each state, and what Hide All and Restore All make
// of them.
class NotesTest : public QuickBarTest {
protected:
    struct NoteState {
        bool visible;
        bool iconic;
        RECT rect;
    };

    void MakeNotes()
    {
        for (std::int32_t id = 1; id <= 3; ++id) windows.push_back(notes.ShowNewNote(MessageOf(id)).GetSafeHwnd());
        for (HWND window : windows) normalRects.push_back(WindowRect(window));
        ::ShowWindow(windows[1], SW_MINIMIZE);
        ::ShowWindow(windows[2], SW_HIDE);
    }

    std::vector<NoteState> States() const
    {
        std::vector<NoteState> states;
        for (HWND window : windows) {
            states.push_back({::IsWindowVisible(window) != FALSE, ::IsIconic(window) != FALSE, WindowRect(window)});
        }
        return states;
    }

    std::vector<HWND> windows;
    std::vector<RECT> normalRects;
};

struct HideCase {
    const char* name;
    long hoverTimeBefore;
    long hoverTimeAfter;
    // The case's name in test listings, not its bytes.
};

class HideAllTest : public NotesTest, public testing::WithParamInterface<HideCase> {};

TEST_P(HideAllTest, HidesEveryNoteAndEndsTheHover)
{
    std::vector<NoteState> after;
    long hoverTime = 0;
    const INT_PTR result = RunMain({[&] {
        MakeNotes();
        tray.hoverTime = GetParam().hoverTimeBefore;
        Bar().SendMessage(WM_COMMAND, ID_HIDEALL);
        after = States();
        hoverTime = tray.hoverTime;
        Exit();
        return true;
    }});
    EXPECT_EQ(result, IDCANCEL);
    ASSERT_EQ(after.size(), 3u);
    for (size_t i = 0; i < after.size(); ++i) EXPECT_FALSE(after[i].visible) << "note " << i + 1;
    EXPECT_EQ(hoverTime, GetParam().hoverTimeAfter);
}

INSTANTIATE_TEST_SUITE_P(HideAll, HideAllTest,
                         testing::Values(HideCase{"PopUpsOn", 99000, 0}, HideCase{"PopUpsOffStayOff", -1, -1}),
                         RowName<HideCase>);

struct RestoreCase {
    const char* name;
    UINT command;
    // The case's name in test listings, not its bytes.
};

class RestoreAllTest : public NotesTest, public testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreAllTest, ShowsEveryNoteInItsNormalStateAndPlace)
{
    std::vector<NoteState> after;
    long hoverTime = 0;
    const INT_PTR result = RunMain({[&] {
        MakeNotes();
        hoverTime = tray.hoverTime;
        Bar().SendMessage(WM_COMMAND, GetParam().command);
        hoverTime -= tray.hoverTime;
        after = States();
        Exit();
        return true;
    }});
    EXPECT_EQ(result, IDCANCEL);
    ASSERT_EQ(after.size(), 3u);
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_TRUE(after[i].visible) << "note " << i + 1;
        EXPECT_FALSE(after[i].iconic) << "note " << i + 1;
        EXPECT_TRUE(SameRect(after[i].rect, normalRects[i])) << "note " << i + 1;
    }
    EXPECT_EQ(hoverTime, 0) << "Restore All leaves the hover time alone";
}

INSTANTIATE_TEST_SUITE_P(RestoreAll, RestoreAllTest,
                         testing::Values(RestoreCase{"BarButton1020", IDC_QUICKBAR_RESTOREALL},
                                         RestoreCase{"TrayMenu32771", ID_RESTOREALL}),
                         RowName<RestoreCase>);

// Without a connection the bar's first tick disables New Message, and the
// command (from the tray menu or a double-click) says why nothing opens.
TEST_F(QuickBarTest, NewMessageWithoutConnectionSaysSo)
{
    bool disabledAfterTick = false;
    std::string caption, text;
    int composeDialogs = -1, composeDialogsAfter = -1;
    const INT_PTR result = RunMain({[&] {
                                        TickBar();
                                        disabledAfterTick = !NewMessageEnabled();
                                        Bar().PostMessage(WM_COMMAND, ID_NEWMESSAGE);
                                        return true;
                                    },
                                    [&] {
                                        const HWND box = FindMessageBox();
                                        if (box == nullptr) return false;
                                        caption = GetWindowTextOf(box).Str();
                                        text = MessageBoxText(box);
                                        composeDialogs = CountOpen<CComposeDlg>();
                                        ::PostMessageA(box, WM_COMMAND, IDOK, 0);
                                        return true;
                                    },
                                    [&] {
                                        if (FindMessageBox() != nullptr) return false;
                                        // A dialog opened once the box is closed would be
                                        // running its loop, and this step inside it.
                                        composeDialogsAfter = CountOpen<CComposeDlg>();
                                        Exit();
                                        return true;
                                    }});
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(composeDialogsAfter, 0) << "a compose dialog opened after the box";
    EXPECT_TRUE(main.newMessageEnabledAtCreation);
    EXPECT_TRUE(disabledAfterTick);
    EXPECT_EQ(caption, "Not connected");
    EXPECT_EQ(text, "No connection with server....");
    EXPECT_EQ(composeDialogs, 0);
}

// The button follows the connection: at the bar's next tick after the
// connection went down, it is disabled.
TEST_F(QuickBarTest, NewMessageButtonFollowsTheConnection)
{
    Connect();
    bool enabledWhileConnected = false, disabledAfterDrop = false;
    const INT_PTR result = RunMain({[&] {
                                        TickBar();
                                        enabledWhileConnected = NewMessageEnabled();
                                        peer->Close();
                                        return true;
                                    },
                                    [&] {
                                        if (connection.connected != 0) return false;
                                        TickBar();
                                        disabledAfterDrop = !NewMessageEnabled();
                                        Exit();
                                        return true;
                                    }});
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(enabledWhileConnected);
    EXPECT_TRUE(disabledAfterDrop);
}

// A command whose dialog is open already brings that one forward; Exit
// ends it and the main window's run, and nothing goes to the server twice.
struct DialogCase {
    const char* name;
    UINT command;
    std::function<int()> countOpen;
    bool connected;
    // The case's name in test listings, not its bytes.
};

class OpenDialogTest : public QuickBarTest, public testing::WithParamInterface<DialogCase> {};

TEST_P(OpenDialogTest, CommandAgainKeepsOneDialogAndExitEndsIt)
{
    const DialogCase& c = GetParam();
    if (c.connected) Connect();
    int openAfterFirst = 0, openAfterSecond = 0;
    std::string presetTo;
    HWND dialogWindow = nullptr;
    const INT_PTR result = RunMain({[&] {
                                        Bar().PostMessage(WM_COMMAND, c.command);
                                        return true;
                                    },
                                    [&] {
                                        if (c.countOpen() == 0) return false;
                                        openAfterFirst = c.countOpen();
                                        if (auto* compose = FindOpenDialog<CComposeDlg>()) {
                                            presetTo = compose->presetTo.Str();
                                        }
                                        dialogWindow = ::GetForegroundWindow();
                                        // Posted messages come before this driver's next tick,
                                        // which a second dialog's own loop would run.
                                        Bar().PostMessage(WM_COMMAND, c.command);
                                        return true;
                                    },
                                    [&] {
                                        openAfterSecond = c.countOpen();
                                        Exit();
                                        return true;
                                    }});
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(openAfterFirst, 1);
    EXPECT_EQ(openAfterSecond, 1);
    EXPECT_EQ(c.countOpen(), 0);
    EXPECT_EQ(FindMessageBox(), nullptr);
    EXPECT_FALSE(Bar().GetSafeHwnd() != nullptr && ::IsWindow(Bar().GetSafeHwnd())) << "the bar goes with the main window";
    if (c.connected) {
        EXPECT_EQ(presetTo, connection.userName.Str());
        EXPECT_FALSE(presetTo.empty());
        const std::string sent = AllSent();
        EXPECT_EQ(Occurrences(sent, "USRLIST"), 1) << sent;
        EXPECT_EQ(Occurrences(sent, "MESSAGE"), 0) << sent;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, OpenDialogTest,
    testing::Values(DialogCase{"NewMessage", ID_NEWMESSAGE, &CountOpen<CComposeDlg>, true},
                    DialogCase{"Configure", ID_CONFIGURE, &CountOpen<CConfigDlg>, false},
                    DialogCase{"About", ID_ABOUT, &CountOpen<CAboutDlg>, false}),
    RowName<DialogCase>);

// The bar is placed once, beside the tray icon, and stays there: shown
// again later, the pointer gone elsewhere before the tick, it comes back to
// the same place, clear of the icon.
TEST_F(QuickBarTest, TheBarStaysBesideTheIconWhereverThePointerGoes)
{
    constexpr POINT elsewhere{900, 200};
    RECT first{}, again{};
    std::optional<RECT> icon;
    bool hiddenBetween = false;
    const INT_PTR result = RunMain({[&] {
        MoveCursor(whereTheIconIs);
        tray.MouseOverIcon();
        MoveCursor(awayFromTheBar);
        tray.Tick();
        first = WindowRect(Bar().GetSafeHwnd());
        icon = tray.IconRect();
        tray.now += 2001;
        tray.Tick();
        hiddenBetween = !BarShown();
        MoveCursor(whereTheIconIs);
        tray.MouseOverIcon();
        MoveCursor(elsewhere);
        tray.Tick();
        again = WindowRect(Bar().GetSafeHwnd());
        Exit();
        return true;
    }});
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(hiddenBetween);
    EXPECT_TRUE(SameRect(first, again)) << "the bar moved from (" << first.left << ", " << first.top << ") to ("
                                        << again.left << ", " << again.top << ")";
    ASSERT_TRUE(icon.has_value());
    RECT overlap{};
    EXPECT_FALSE(::IntersectRect(&overlap, &first, &*icon)) << "the bar covers the icon";
}

// Dragged elsewhere by the user, the bar pops up there from then on, not
// beside the icon again.
TEST_F(QuickBarTest, TheBarStaysWhereTheUserDraggedIt)
{
    constexpr POINT dropAt{600, 500};
    RECT beside{}, dragged{}, again{};
    bool hiddenBetween = false;
    const INT_PTR result = RunMain({[&] {
        Hover();
        beside = WindowRect(Bar().GetSafeHwnd());
        // The hand button pressed and moved to `dropAt`, as the mouse gives it.
        const HWND hand = Bar().GetDlgItem(IDC_DRAG);
        POINT point = dropAt;
        ::ScreenToClient(hand, &point);
        ::SendMessageA(hand, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(point.x, point.y));
        dragged = WindowRect(Bar().GetSafeHwnd());
        MoveCursor(awayFromTheBar);
        tray.now += 2001;
        tray.Tick();
        hiddenBetween = !BarShown();
        Hover();
        MoveCursor(awayFromTheBar);
        again = WindowRect(Bar().GetSafeHwnd());
        Exit();
        return true;
    }});
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_FALSE(SameRect(beside, dragged)) << "the drag did not move the bar";
    EXPECT_TRUE(hiddenBetween);
    EXPECT_TRUE(SameRect(dragged, again)) << "dragged to (" << dragged.left << ", " << dragged.top
                                          << "), the bar came back at (" << again.left << ", " << again.top << ")";
}

// Shown, the bar stands above every note, also above one that comes up
// while it is shown (a new message, a click on a note): a click on the bar
// reaches the bar.
TEST_F(QuickBarTest, TheShownBarStandsAboveTheNotes)
{
    const auto above = [](HWND window, HWND other) {
        for (HWND next = ::GetWindow(window, GW_HWNDNEXT); next != nullptr; next = ::GetWindow(next, GW_HWNDNEXT)) {
            if (next == other) return true;
        }
        return false;
    };
    bool overEarlier = false, overArrived = false, overClicked = false;
    const INT_PTR result = RunMain({[&] {
        CNoteDlg& earlier = notes.ShowNewNote(MessageOf(1));
        ::SetForegroundWindow(earlier.GetSafeHwnd());
        Hover();
        if (!BarShown()) return false;
        const HWND bar = Bar().GetSafeHwnd();
        overEarlier = above(bar, earlier.GetSafeHwnd());
        CNoteDlg& arrived = notes.ShowNewNote(MessageOf(2));
        overArrived = above(bar, arrived.GetSafeHwnd());
        ::SetForegroundWindow(earlier.GetSafeHwnd());
        ::SetWindowPos(earlier.GetSafeHwnd(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        overClicked = above(bar, earlier.GetSafeHwnd());
        Exit();
        return true;
    }});
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(overEarlier) << "the bar came up under a note";
    EXPECT_TRUE(overArrived) << "a new note covers the bar";
    EXPECT_TRUE(overClicked) << "a clicked note covers the bar";
}

// The shell shows its tip beside the icon, where the bar pops up: while the
// bar is shown the icon has no tip, and it gets it back once the bar goes.
TEST_F(QuickBarTest, TheIconHasNoTipWhileTheBarShows)
{
    std::string tipBefore, tipWhileShown, tipAfter;
    bool shown = false, hidden = false;
    const INT_PTR result = RunMain({[&] {
        tipBefore = tray.IconData().szTip;
        Hover();
        shown = BarShown();
        tipWhileShown = tray.IconData().szTip;
        MoveCursor(awayFromTheBar);
        tray.now += 2001;
        tray.Tick();
        hidden = !BarShown();
        tipAfter = tray.IconData().szTip;
        Exit();
        return true;
    }});
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(hidden);
    EXPECT_EQ(tipBefore, "Memotak");
    EXPECT_EQ(tipWhileShown, "") << "the shell's tip would cover the bar";
    EXPECT_EQ(tipAfter, "Memotak");
    ASSERT_FALSE(tray.shellActions.empty());
    EXPECT_EQ(tray.shellActions.back(), static_cast<DWORD>(NIM_MODIFY)) << "the shell was not told";
}

// The tip changes while the bar shows (the connection came or went): the
// icon stays without a tip over the bar and has the new one once it goes.
TEST_F(QuickBarTest, ATipChangedWhileTheBarShowsWaitsForTheBarToGo)
{
    std::string tipWhileShown, tipAfter;
    bool hidden = false;
    const INT_PTR result = RunMain({[&] {
        Hover();
        tray.SetTip("Memotak: connected, encrypted");
        tipWhileShown = tray.IconData().szTip;
        MoveCursor(awayFromTheBar);
        tray.now += 2001;
        tray.Tick();
        hidden = !BarShown();
        tipAfter = tray.IconData().szTip;
        Exit();
        return true;
    }});
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(tipWhileShown, "") << "the new tip came over the bar";
    EXPECT_TRUE(hidden);
    EXPECT_EQ(tipAfter, "Memotak: connected, encrypted");
}

// The pop-up switched off while the bar shows: the bar's own timer hides
// it, and the icon has its tip back at the tray's next tick.
TEST_F(QuickBarTest, TheTipComesBackWhenThePopUpIsSwitchedOffUnderTheBar)
{
    std::string tipWhileShown, tipAfter;
    bool hidden = false;
    const INT_PTR result = RunMain({[&] {
        Hover();
        tipWhileShown = tray.IconData().szTip;
        tray.hoverTime = -1;
        TickBar();
        hidden = !BarShown();
        tray.Tick();
        tipAfter = tray.IconData().szTip;
        Exit();
        return true;
    }});
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(tipWhileShown, "");
    EXPECT_TRUE(hidden);
    EXPECT_EQ(tipAfter, "Memotak");
}

// While the tray menu is open, a hover shows no bar over it (a click there
// would hit the bar, not the menu).
TEST_F(QuickBarTest, TheBarDoesNotComeOverTheOpenTrayMenu)
{
    bool menuSeen = false, shownOverMenu = true;
    const INT_PTR result = RunMain({[&] {
        ModalWatcher inMenu("#32768", [&](HWND menu) {
            menuSeen = true;
            MoveCursor(whereTheIconIs);
            tray.MouseOverIcon();
            tray.Tick();
            shownOverMenu = BarShown();
            ::PostMessageA(menu, WM_KEYDOWN, VK_ESCAPE, 0);
        });
        tray.SendMessage(callbackMessage, iconId, WM_RBUTTONUP);  // returns once the menu has closed
        Exit();
        return true;
    }});
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(menuSeen);
    EXPECT_FALSE(shownOverMenu);
}

// What the bar's commands open stands in the middle of the work area, over
// neither the bar nor the tray icon.
struct PlacedCase {
    const char* name;
    UINT command;
    std::function<HWND()> find;
    bool connected;
};

template <class Dialog>
HWND OpenWindowOf()
{
    Dialog* dialog = FindOpenDialog<Dialog>();
    return dialog != nullptr ? dialog->GetSafeHwnd() : nullptr;
}

class PlacedDialogTest : public QuickBarTest, public testing::WithParamInterface<PlacedCase> {};

TEST_P(PlacedDialogTest, StandsOnTheWorkAreaClearOfTheBarAndTheIcon)
{
    const PlacedCase& c = GetParam();
    if (c.connected) Connect();
    RECT bar{}, opened{};
    std::optional<RECT> icon;
    const INT_PTR result = RunMain({[&] {
                                        Hover();
                                        if (!BarShown()) return false;
                                        TickBar();  // the New Message button follows the connection
                                        bar = WindowRect(Bar().GetSafeHwnd());
                                        icon = tray.IconRect();
                                        ::SetForegroundWindow(Bar().GetSafeHwnd());  // the user is on the bar
                                        Bar().PostMessage(WM_COMMAND, c.command);
                                        return true;
                                    },
                                    [&] {
                                        const HWND window = c.find();
                                        if (window == nullptr) return false;
                                        opened = WindowRect(window);
                                        Exit();
                                        return true;
                                    }});
    EXPECT_EQ(result, IDCANCEL);
    RECT work{};
    ::SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    const POINT middle = Centre(opened);
    EXPECT_LE(std::abs(middle.x - (work.left + work.right) / 2), 2) << middle;
    EXPECT_LE(std::abs(middle.y - (work.top + work.bottom) / 2), 2) << middle;
    RECT overlap{};
    EXPECT_FALSE(::IntersectRect(&overlap, &opened, &bar)) << "over the bar";
    ASSERT_TRUE(icon.has_value());
    EXPECT_FALSE(::IntersectRect(&overlap, &opened, &*icon)) << "over the tray icon";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, PlacedDialogTest,
    testing::Values(PlacedCase{"Compose", ID_NEWMESSAGE, &OpenWindowOf<CComposeDlg>, true},
                    PlacedCase{"Configuration", ID_CONFIGURE, &OpenWindowOf<CConfigDlg>, false},
                    PlacedCase{"About", ID_ABOUT, &OpenWindowOf<CAboutDlg>, false},
                    PlacedCase{"NoConnectionBox", ID_NEWMESSAGE, &FindMessageBox, false}),
    RowName<PlacedCase>);

// What the tray menu opens has the keyboard, and keeps it while the pointer
// crosses the tray icon on its way back: the bar then pops up and goes
// again without taking the keys, neither for itself nor for the note the
// user had been working on before.
bool HasKeyboard(HWND window)
{
    const HWND focus = ::GetFocus();
    return window != nullptr && ::GetForegroundWindow() == window && (focus == window || ::IsChild(window, focus));
}

class KeyboardTest : public QuickBarTest, public testing::WithParamInterface<PlacedCase> {};

TEST_P(KeyboardTest, WhatTheTrayMenuOpensKeepsTheKeyboardWhileTheBarComesAndGoes)
{
    const PlacedCase& c = GetParam();
    if (c.connected) Connect();
    bool atOpening = false, whileBarShown = false, barShown = false, afterBarWent = false, barHidden = false;
    const INT_PTR result = RunMain({[&] {
                                        TickBar();  // the New Message button follows the connection
                                        // The user had clicked into a note.
                                        CNoteDlg& note = notes.ShowNewNote(MessageOf(7));
                                        ::SetForegroundWindow(note.GetSafeHwnd());
                                        ::SetFocus(note.GetDlgItem(IDC_NOTE_TEXT));
                                        // The tray menu makes the bar the foreground window
                                        // and posts the chosen command to it.
                                        ::SetForegroundWindow(Bar().GetSafeHwnd());
                                        Bar().PostMessage(WM_COMMAND, c.command);
                                        return true;
                                    },
                                    [&] {
                                        const HWND window = c.find();
                                        if (window == nullptr) return false;
                                        atOpening = HasKeyboard(window);
                                        Hover();
                                        barShown = BarShown();
                                        whileBarShown = HasKeyboard(window);
                                        MoveCursor(awayFromTheBar);
                                        tray.now += 2001;
                                        tray.Tick();
                                        barHidden = !BarShown();
                                        afterBarWent = HasKeyboard(window);
                                        Exit();
                                        return true;
                                    }});
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(atOpening) << "without the keyboard when it opened";
    EXPECT_TRUE(barShown);
    EXPECT_TRUE(whileBarShown) << "the bar took the keyboard when it popped up";
    EXPECT_TRUE(barHidden);
    EXPECT_TRUE(afterBarWent) << "the keyboard went elsewhere when the bar went";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, KeyboardTest,
    testing::Values(PlacedCase{"Compose", ID_NEWMESSAGE, &OpenWindowOf<CComposeDlg>, true},
                    PlacedCase{"Configuration", ID_CONFIGURE, &OpenWindowOf<CConfigDlg>, false},
                    PlacedCase{"About", ID_ABOUT, &OpenWindowOf<CAboutDlg>, false},
                    PlacedCase{"NoConnectionBox", ID_NEWMESSAGE, &FindMessageBox, false}),
    RowName<PlacedCase>);

// The tray menu leaves the hidden bar the foreground window when it closes
// without a choice: an Escape meant for nothing in particular then ends
// nothing, and neither does a typed letter.
TEST_F(QuickBarTest, EscapeOnTheHiddenBarEndsNothing)
{
    bool hidden = false, stillRunning = false;
    const INT_PTR result = RunMain({[&] {
                                        hidden = !BarShown();
                                        const HWND button = Bar().GetDlgItem(IDC_QUICKBAR_HIDEALL);
                                        ::SetForegroundWindow(Bar().GetSafeHwnd());
                                        ::SetFocus(button);
                                        for (const WPARAM key : {WPARAM{'A'}, WPARAM{VK_ESCAPE}}) {
                                            ::PostMessageA(button, WM_KEYDOWN, key, 1);
                                            ::PostMessageA(button, WM_KEYUP, key, 0xC0000001);
                                        }
                                        return true;
                                    },
                                    [&] {
                                        stillRunning = true;
                                        Exit();
                                        return true;
                                    }});
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(hidden);
    EXPECT_TRUE(stillRunning) << "Escape on the hidden bar ended the program";
}

// Esc on the focused bar is Exit too.
TEST_F(QuickBarTest, EscapeOnTheBarEndsTheRun)
{
    const INT_PTR result = RunMain({[&] {
        Hover();
        if (!BarShown()) return false;
        const HWND button = Bar().GetDlgItem(IDC_QUICKBAR_HIDEALL);
        ::SetForegroundWindow(Bar().GetSafeHwnd());
        ::SetFocus(button);
        ::PostMessageA(button, WM_KEYDOWN, VK_ESCAPE, 1);
        ::PostMessageA(button, WM_KEYUP, VK_ESCAPE, 0xC0000001);
        return true;
    }});
    EXPECT_EQ(result, IDCANCEL);
}

}  // namespace

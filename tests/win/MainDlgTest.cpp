// The main window: what it makes of the server's frames (notes, the error
// box, the read failure), the per-user pop-up switch, and Exit.
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ComposeDlg.h"
#include "Handles.h"
#include "Instance.h"
#include "MainDlg.h"
#include "ModalDriver.h"
#include "NoteApp.h"
#include "NoteDlg.h"
#include "ServerErrorBoxes.h"
#include "SystemTray.h"
#include "WinApp.h"
#include "TableRows.h"
#include "WinTestSupport.h"
#include "WireText.h"
#include "resource.h"

using testing_wire::Bytes;
using testing_wire::FrameBody;

namespace {

// Fixture for tests that run the main window or feed frames straight to its connection. Members
// are built in the order declared and destroyed in reverse, so app and tray exist before main,
// which is constructed with tray, and outlast it. SetUp runs after all of them are built, so
// settings a test puts in the registry can only take effect if they are read during the run, not
// in the constructor of main.
class MainDlgTest : public testing::Test {
protected:
    void SetUp() override
    {
        app.SetRegistryKey("Tarvenix");
        // Each test starts without this key, so a value left behind by an earlier run cannot
        // decide the result. The delete's return value is ignored because a missing key is the
        // normal case.
        displayKey = "Software\\Tarvenix\\" + AfxGetAppName().Str() + "\\Display";
        ::RegDeleteKeyA(HKEY_CURRENT_USER, displayKey.c_str());
    }
    // GoogleTest calls TearDown before the fixture is destroyed, so displayKey still holds the
    // path here.
    void TearDown() override { ::RegDeleteKeyA(HKEY_CURRENT_USER, displayKey.c_str()); }

    // Must be called before the main window runs, and after SetUp, which fills displayKey and
    // deletes the key.
    void StorePopUp(DWORD value)
    {
        HKEY created = nullptr;
        // A failing ASSERT returns from this helper only. The calling test is marked as failed but
        // carries on with its next statement.
        ASSERT_EQ(::RegCreateKeyExA(HKEY_CURRENT_USER, displayKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                    &created, nullptr),
                  ERROR_SUCCESS);
        const UniqueKey key(created);
        ::RegSetValueExA(key, "PopUp", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    }

    // Runs the main window until its set-up is done, then ends it with Exit.
    INT_PTR RunAndExit()
    {
        // The driver has to exist before DoModal, which does not return until the dialog ends. A
        // step that returns false is tried again later, and one that returns true gives way to the
        // next. The first tries can come before the window exists, hence the null check.
        ModalDriver driver({[&] {
            if (main.GetSafeHwnd() == nullptr) return false;
            // Posted rather than sent, so the step returns before the dialog handles the command
            // and begins to close.
            main.PostMessage(WM_COMMAND, IDCANCEL);
            return true;
        }});
        return main.DoModal();
    }

    RecordingApp app;
    std::string displayKey;
    CSystemTray tray;
    CMainDlg main{Settings{}, tray};
};

TEST_F(MainDlgTest, AStoredPopUpOfZeroSwitchesTheHoverOffForTheRun)
{
    // The switch is stored before the run, and both the tray's hover time and the running settings
    // must show it. A hover time of -1 is the off value here.
    StorePopUp(0);
    EXPECT_EQ(RunAndExit(), IDCANCEL);
    EXPECT_EQ(tray.hoverTime, -1);
    EXPECT_EQ(main.RunningSettings().popupEnabled, 0);
    // The quick bar is registered as the tray's target even when the hover is off.
    EXPECT_EQ(tray.targetWnd, &main.QuickBar());
}

TEST_F(MainDlgTest, AMissingPopUpLeavesTheHoverOn)
{
    // SetUp has just deleted the key, so there is no stored value to read. The next check only
    // rules out the off value and does not fix the hover time itself.
    EXPECT_EQ(RunAndExit(), IDCANCEL);
    EXPECT_NE(tray.hoverTime, -1);
    EXPECT_EQ(main.RunningSettings().popupEnabled, 1);
}

// The quick bar stays hidden while the splash is up, even with the cursor
// resting at the middle of the screen, where the hidden bar stands.
TEST_F(MainDlgTest, NoQuickBarOverTheSplash)
{
    // LoadIcon returns a shared icon, which must not be destroyed, so nothing frees it at the end.
    const HICON icon = ::LoadIconA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDI_MEMOTAK));
    ASSERT_TRUE(tray.Create(nullptr, CNoteApp::trayCallbackMessage, "Memotak", icon, CNoteApp::trayIconId));
    const POINT centre{::GetSystemMetrics(SM_CXSCREEN) / 2, ::GetSystemMetrics(SM_CYSCREEN) / 2};
    ::SetCursorPos(centre.x, centre.y);
    // Without the cursor in the middle of the screen the test would prove nothing, so it stops
    // here if the position was not taken.
    ASSERT_EQ(CursorPos(), centre) << "the cursor cannot be placed here";
    bool splashSeen = false, barSeen = false;
    // One step is polled through the whole splash: it waits for both windows, notes that the main
    // window became visible, then waits for it to hide again. The bar is sampled before those
    // checks, so every poll with both windows present counts, including the one that finds the
    // splash gone. barSeen stays true once set.
    ModalDriver driver({[&] {
        if (main.GetSafeHwnd() == nullptr || main.QuickBar().GetSafeHwnd() == nullptr) return false;
        barSeen = barSeen || main.QuickBar().IsWindowVisible();
        if (main.IsWindowVisible()) {
            splashSeen = true;
            return false;
        }
        // The main window is also hidden before the splash appears. Without this check the step
        // would take that for the end of the splash and exit too early.
        if (!splashSeen) return false;
        main.PostMessage(WM_COMMAND, IDCANCEL);
        return true;
    }});
    EXPECT_EQ(main.DoModal(), IDCANCEL);
    EXPECT_TRUE(driver.Done());
    EXPECT_TRUE(splashSeen);
    EXPECT_FALSE(barSeen) << "the quick bar popped up over the splash";
}

// Windows ending the session, or another program asking the program to
// close (WM_CLOSE to any of its windows, as taskkill and the installer
// send it), ends the run as Exit does within a second, a compose dialog
// with typed text included. At the session's end the icon and the
// connection go before WM_ENDSESSION returns: the process may be ended then.
struct EndCase {
    const char* name;
    // The window asked: WM_CLOSE, or at the session's end the query and the end.
    HWND (*window)(CMainDlg&, CSystemTray&);
    // True sends WM_QUERYENDSESSION and WM_ENDSESSION to the window; false posts WM_CLOSE to it.
    bool sessionEnd;
};

// The case table is built before any window exists, so it holds functions that look up the handle
// when the test is ready to use it. All three take both objects, used or not, to fit the one
// pointer type.
HWND MainWindow(CMainDlg& main, CSystemTray&) { return main.GetSafeHwnd(); }
HWND QuickBarWindow(CMainDlg& main, CSystemTray&) { return main.QuickBar().GetSafeHwnd(); }
HWND TrayIconWindow(CMainDlg&, CSystemTray& tray) { return tray.GetSafeHwnd(); }

class ProgramEndTest : public MainDlgTest, public testing::WithParamInterface<EndCase> {};

TEST_P(ProgramEndTest, EndsTheRunWithinASecond)
{
    const EndCase& c = GetParam();
    const HICON icon = ::LoadIconA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDI_MEMOTAK));
    ASSERT_TRUE(tray.Create(nullptr, CNoteApp::trayCallbackMessage, "Memotak", icon, CNoteApp::trayIconId));
    LoopbackListener listener;
    // Hides the fixture's main, whose dialog is not run in this test. This one connects to the
    // listener's port on the local machine.
    CMainDlg main{Settings{CString("127.0.0.1"), listener.Port(), 1, 0, CString()}, tray};
    // The steps capture these locals by reference, so they are declared before the driver and
    // outlive it.
    std::optional<LoopbackPeer> peer;
    LRESULT mayEnd = FALSE;
    bool iconGone = false, closedAtOnce = false;
    ULONGLONG askedAt = 0;
    ModalDriver driver({[&] {
                            if (main.GetSafeHwnd() == nullptr) return false;
                            // An empty result means no connection was accepted yet, and the step
                            // is tried again.
                            peer = listener.Accept();
                            return peer.has_value();
                        },
                        [&] {
                            if (!main.Connection().Greeted()) return false;
                            main.QuickBar().PostMessage(WM_COMMAND, ID_NEWMESSAGE);
                            return true;
                        },
                        [&] {
                            CComposeDlg* compose = FindOpenDialog<CComposeDlg>();
                            // The command was only posted, so the compose dialog may not be open
                            // at the first tries.
                            if (compose == nullptr) return false;
                            ::SetWindowTextA(compose->GetDlgItem(IDC_COMPOSE_TEXT), "Half a message");
                            const HWND window = c.window(main, tray);
                            // Taken just before the request, so start-up, connecting and opening
                            // the compose dialog do not count against the one-second limit.
                            askedAt = ::GetTickCount64();
                            if (!c.sessionEnd) {
                                ::PostMessageA(window, WM_CLOSE, 0, 0);
                                return true;
                            }
                            // Sent, not posted: SendMessage returns only when the window has
                            // handled the message, so the probes below see the state at the moment
                            // WM_ENDSESSION returned.
                            mayEnd = ::SendMessageA(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
                            ::SendMessageA(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
                            // Modifying an icon fails once it has been removed, which makes the
                            // call a test for its presence. Only the tip is flagged, and it is set
                            // to the text it already has, so an icon still there is left
                            // unchanged.
                            TrayIconData probe = tray.IconData();
                            probe.uFlags = NIF_TIP;
                            iconGone = !::Shell_NotifyIconA(NIM_MODIFY, reinterpret_cast<NOTIFYICONDATAA*>(&probe));
                            closedAtOnce = peer->ClosedByClient(0);
                            return true;
                        },
                        // Never done: a run that does not end stops here, and the driver
                        // ends it after 10 s.
                        [] { return false; }});
    EXPECT_EQ(main.DoModal(), IDCANCEL);
    const ULONGLONG endedAt = ::GetTickCount64();
    // The fourth step never finishes, so three is the full count. With fewer, askedAt could still
    // be 0 and the time below would be meaningless.
    ASSERT_EQ(driver.StepsDone(), 3u);
    EXPECT_LT(endedAt - askedAt, 1000u);
    // Neither the half-written message nor a question about it may be left open after the run.
    EXPECT_EQ(FindOpenDialog<CComposeDlg>(), nullptr);
    EXPECT_EQ(FindMessageBox(), nullptr);
    if (c.sessionEnd) {
        EXPECT_TRUE(mayEnd) << "the session's end was refused";
        EXPECT_TRUE(iconGone) << "the icon was still there when WM_ENDSESSION returned";
        EXPECT_TRUE(closedAtOnce) << "the connection was still open when WM_ENDSESSION returned";
    }
}

// The session's end is tried on the main window, WM_CLOSE on each of the three windows.
INSTANTIATE_TEST_SUITE_P(
    Ways, ProgramEndTest,
    testing::Values(EndCase{"SessionEnds", &MainWindow, true}, EndCase{"CloseToTheMainWindow", &MainWindow, false},
                    EndCase{"CloseToTheQuickBar", &QuickBarWindow, false},
                    EndCase{"CloseToTheTrayIconsWindow", &TrayIconWindow, false}),
    RowName<EndCase>);

// Plain frames: the tip says the connection is not encrypted.
TEST_F(MainDlgTest, TrayTipSaysAPlainConnectionIsNotEncrypted)
{
    LoopbackListener listener;
    CMainDlg main{Settings{CString("127.0.0.1"), listener.Port(), 1, 0, CString()}, tray};
    std::optional<LoopbackPeer> peer;
    std::string startTip;
    ModalDriver driver({[&] {
                            if (main.GetSafeHwnd() == nullptr) return false;
                            // Read before Accept, and again at each retry, so startTip ends up as
                            // the tip seen just before the connection was accepted. The tray icon
                            // is never created in this test; the tip comes from the data the tray
                            // object keeps.
                            startTip = tray.IconData().szTip;
                            peer = listener.Accept();
                            return peer.has_value();
                        },
                        [&] {
                            // A tip that never arrives keeps the step waiting until the driver
                            // ends the run. The failure message then gives the step and the tip it
                            // was stuck on.
                            if (std::string(tray.IconData().szTip) != "Memotak: connected, not encrypted") return false;
                            peer->Close();
                            return true;
                        },
                        [&] {
                            if (std::string(tray.IconData().szTip) != "Memotak: not connected") return false;
                            main.PostMessage(WM_COMMAND, IDCANCEL);
                            return true;
                        }});
    main.DoModal();
    EXPECT_TRUE(driver.Done()) << "stopped at step " << driver.StepsDone() << ", tip " << tray.IconData().szTip;
    EXPECT_EQ(startTip, "Memotak: not connected");
}

TEST_F(MainDlgTest, AnErrorFrameShowsItsTextWithTheStopSign)
{
    // The frame goes straight to the connection, with no socket and no running dialog. The text
    // comes before the [LF] and the word ERROR after it.
    main.Connection().HandleFrame(FrameBody("[STX]No such user[LF]ERROR[ETX]"));
    ASSERT_EQ(app.boxes.size(), 1u);
    EXPECT_EQ(app.boxes[0].text, "No such user");
    // The box type packs several choices into one number, so each is masked out first. MB_OK is
    // zero and can only be checked this way.
    EXPECT_EQ(app.boxes[0].type & MB_ICONMASK, static_cast<UINT>(MB_ICONHAND));
    EXPECT_EQ(app.boxes[0].type & MB_TYPEMASK, static_cast<UINT>(MB_OK));
}

// A server that sends an error frame every 10 ms: one box at a time, the
// texts in order, each shown once, and the notes that come between them
// still made while a box is open.
TEST_F(MainDlgTest, AStormOfErrorFramesShowsOneBoxAtATimeAndEveryText)
{
    // With a note after every 50th of 300 frames, six notes are due. Their numbers, 50 to 300, all
    // differ, so none is dropped as already on screen.
    constexpr int frames = 300;
    constexpr int messageEvery = 50;
    LoopbackListener listener;
    CMainDlg main{Settings{CString("127.0.0.1"), listener.Port(), 1, 0, CString()}, tray};
    app.show = true;
    MessageBoxAnswerer answerer;
    std::optional<LoopbackPeer> peer;
    // Written by the server thread and read by the driver's step, hence atomic.
    std::atomic<bool> sent{false};
    std::thread server;
    ModalDriver driver({[&] {
                            if (main.GetSafeHwnd() == nullptr) return false;
                            peer = listener.Accept();
                            return true;
                        },
                        [&] {
                            // The peer is checked first because the step above finishes whether or
                            // not a connection was accepted.
                            if (!peer || !main.Connection().Greeted()) return false;
                            // Sending from a thread of its own keeps frames coming while the main
                            // thread has a box open. Once it starts, no later step touches the
                            // peer.
                            server = std::thread([&] {
                                for (int i = 1; i <= frames; ++i) {
                                    peer->Send(Bytes("[STX]Error " + std::to_string(i) + "[LF]ERROR[ETX]"));
                                    if (i % messageEvery == 0) {
                                        peer->Send(Bytes("[STX]MESSAGE[LF]2002-05-17 10:20:30[LF]mjones[LF]" +
                                                         std::to_string(i) + "[LF]Hello[ETX]"));
                                    }
                                    ::Sleep(10);
                                }
                                sent = true;
                            });
                            return true;
                        },
                        [&] {
                            // Done once everything sent is read and the last box is answered.
                            if (!sent || app.open > 0) return false;
                            // Sent does not yet mean shown: the run may end only when the newest
                            // box holds the text of frame 300.
                            if (app.boxes.empty() || app.boxes.back().text.find("Error " + std::to_string(frames)) ==
                                                         std::string::npos) {
                                return false;
                            }
                            main.PostMessage(WM_COMMAND, IDCANCEL);
                            return true;
                        }});
    EXPECT_EQ(main.DoModal(), IDCANCEL);
    // The thread was started only if the second step was reached. Destroying a std::thread that is
    // still joinable would terminate the program.
    if (server.joinable()) server.join();
    EXPECT_TRUE(driver.Done()) << "stopped at step " << driver.StepsDone();
    EXPECT_EQ(app.mostOpen, 1) << "boxes opened inside boxes";
    // Every text, in order, across the boxes.
    std::string shown;
    // One box can hold several texts, so they are joined and searched as one string. The added
    // line break also means that a character always follows a match, which the digit check below
    // reads.
    for (const RecordingApp::Box& box : app.boxes) shown += box.text + "\n";
    size_t from = 0;
    for (int i = 1; i <= frames; ++i) {
        const std::string text = "Error " + std::to_string(i);
        size_t at = shown.find(text, from);
        // Skips a longer number that begins with the same digits. If Error 3 were missing, for
        // example, the search would otherwise accept Error 30 in its place. Searching on from the
        // previous match is what proves the order.
        while (at != std::string::npos && std::isdigit(static_cast<unsigned char>(shown[at + text.size()]))) {
            at = shown.find(text, at + 1);
        }
        ASSERT_NE(at, std::string::npos) << text << " not shown, or not in order";
        from = at + text.size();
    }
    // One box for each frame would also pass the checks above, so this one requires that at least
    // two texts were combined.
    EXPECT_LT(app.boxes.size(), static_cast<size_t>(frames)) << "no two texts ever shared a box";
    EXPECT_EQ(main.Notes().GetCount(), frames / messageEvery);
}

// 1,500 error frames in one go make one box (or one for each read that
// brought them), not 1,500 to click through: the first texts and how many
// more came.
TEST_F(MainDlgTest, ABurstOfErrorFramesMakesOneBox)
{
    constexpr int frames = 1500;
    LoopbackListener listener;
    CMainDlg main{Settings{CString("127.0.0.1"), listener.Port(), 1, 0, CString()}, tray};
    app.show = true;
    MessageBoxAnswerer answerer;
    std::optional<LoopbackPeer> peer;
    // Every frame shown, or counted in a box's "And N more messages".
    const auto accounted = [&] {
        // Adds the texts listed in each box to the number in its closing line. A box with 20 texts
        // and "And 1480 more messages" gives 20 + 1480 = 1500. The 4 skips "And " so that atoi
        // starts at the digits, and it stops at the space after them.
        int count = 0;
        for (const RecordingApp::Box& box : app.boxes) {
            for (size_t at = box.text.find("Error "); at != std::string::npos; at = box.text.find("Error ", at + 1)) {
                ++count;
            }
            if (const size_t more = box.text.find("And "); more != std::string::npos) {
                count += std::atoi(box.text.c_str() + more + 4);
            }
        }
        return count;
    };
    ModalDriver driver({[&] {
                            if (main.GetSafeHwnd() == nullptr) return false;
                            peer = listener.Accept();
                            return peer.has_value();
                        },
                        [&] {
                            if (!main.Connection().Greeted()) return false;
                            std::string burst;
                            // All frames are joined and sent in one call, but the stream may still
                            // reach the client in several reads.
                            for (int i = 1; i <= frames; ++i) burst += Bytes("[STX]Error " + std::to_string(i) + "[LF]ERROR[ETX]");
                            peer->Send(burst);
                            return true;
                        },
                        [&] {
                            if (app.open > 0 || accounted() < frames) return false;
                            main.PostMessage(WM_COMMAND, IDCANCEL);
                            return true;
                        }});
    EXPECT_EQ(main.DoModal(), IDCANCEL);
    EXPECT_TRUE(driver.Done()) << "stopped at step " << driver.StepsDone() << " after " << app.boxes.size() << " boxes";
    // The step above waits only for at least 1500, so this check catches texts counted twice.
    EXPECT_EQ(accounted(), frames);
    // Leaves room for a burst split over a few reads, each with a box of its own.
    EXPECT_LE(app.boxes.size(), 3u);
    ASSERT_FALSE(app.boxes.empty());
    // Searching backwards from position 0 can only match at the start, so this tests how the box
    // begins.
    EXPECT_EQ(app.boxes[0].text.rfind("Error 1\r\nError 2\r\n", 0), 0u) << app.boxes[0].text.substr(0, 100);
}

// Texts that come faster than anyone reads them wait for the next box: it
// shows the first twenty and says how many more came.
struct WaitingTextsCase {
    const char* name;
    int texts;
    // How many texts the box lists, which stops at 20 however many were added.
    int shown;
    const char* lastLine;  // empty: the box ends with the last text shown
};

class WaitingTextsTest : public MainDlgTest, public testing::WithParamInterface<WaitingTextsCase> {};

TEST_P(WaitingTextsTest, TheBoxShowsTwentyAndCountsTheRest)
{
    const WaitingTextsCase& c = GetParam();
    // Uses the collector directly, without a connection or a running window. Adding must not open
    // a box by itself: after all the calls exactly one box is recorded.
    CServerErrorBoxes boxes([] { return false; });
    for (int i = 1; i <= c.texts; ++i) boxes.Add("Error " + std::to_string(i));
    boxes.ShowWaiting();
    ASSERT_EQ(app.boxes.size(), 1u);
    const std::string& text = app.boxes[0].text;
    std::vector<std::string> lines;
    // Splits the text at its line breaks. For "Error 1\r\nError 2" the first break is at 7, so
    // "Error 1" is kept and the search goes on at 9; no further break is found, so the rest is
    // kept as the last line and the loop ends.
    for (size_t at = 0;;) {
        const size_t end = text.find("\r\n", at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 2;
    }
    std::vector<std::string> expected;
    for (int i = 1; i <= c.shown; ++i) expected.push_back("Error " + std::to_string(i));
    if (*c.lastLine != '\0') {
        // A blank line separates the texts from the count, so 21 texts give 20 lines, an empty one
        // and the closing line.
        expected.emplace_back();
        expected.emplace_back(c.lastLine);
    }
    EXPECT_EQ(lines, expected) << text;
}

// The cases lie on both sides of the limit: 20 still fits without a closing line, 21 needs the
// singular wording and 22 the plural.
INSTANTIATE_TEST_SUITE_P(
    Counts, WaitingTextsTest,
    testing::Values(WaitingTextsCase{"One", 1, 1, ""}, WaitingTextsCase{"Twenty", 20, 20, ""},
                    WaitingTextsCase{"TwentyOne", 21, 20, "And 1 more message from the server."},
                    WaitingTextsCase{"TwentyTwo", 22, 20, "And 2 more messages from the server."}),
    RowName<WaitingTextsCase>);

// However long the server's text, its box stays inside the work area with
// its caption in reach, and says that something was left out.
struct LongTextCase {
    const char* name;
    std::string text;
};

class LongErrorTextTest : public MainDlgTest, public testing::WithParamInterface<LongTextCase> {};

TEST_P(LongErrorTextTest, TheBoxStaysInsideTheWorkArea)
{
    app.show = true;
    RECT box{};
    std::string shown;
    // The framework's own dialogs can have this window class too. Those have a permanent CWnd and
    // are passed over, so only the system's message box is measured. It is measured and read
    // before OK is posted, while it is still open.
    ModalWatcher measure("#32770", [&](HWND window) {
        if (CWnd::FromHandlePermanent(window) != nullptr) return;
        ::GetWindowRect(window, &box);
        shown = GetWindowTextOf(::GetDlgItem(window, 0xFFFF)).Str();
        ::PostMessageA(window, WM_COMMAND, IDOK, 0);
    });
    main.Connection().HandleFrame(FrameBody("[STX]" + GetParam().text + "[LF]ERROR[ETX]"));
    RECT work{};
    ::SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    ASSERT_EQ(app.boxes.size(), 1u);
    // Shows that a box was really measured. The rectangle starts as zeros, which could pass the
    // four limits below.
    EXPECT_GT(box.right - box.left, 0);
    EXPECT_GE(box.left, work.left);
    EXPECT_GE(box.top, work.top);
    EXPECT_LE(box.right, work.right);
    EXPECT_LE(box.bottom, work.bottom);
    EXPECT_NE(shown.find("more characters not shown]"), std::string::npos) << shown.substr(0, 200);
}

// Each word takes six characters with its space, so 834 words make 5004 characters with plenty of
// places to wrap.
std::string Words(size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) text += "word" + std::to_string(i % 10) + " ";
    return text;
}

// Lines end in [CR] because [LF] separates the parts of a frame.
std::string Lines(size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) text += "line " + std::to_string(i) + "[CR]";
    return text;
}

// Each text strains the box differently: one word with nowhere to break, text that wraps into many
// lines, and many short lines that make it tall.
INSTANTIATE_TEST_SUITE_P(Texts, LongErrorTextTest,
                         testing::Values(LongTextCase{"OneWordOf5000Characters", std::string(5000, 'x')},
                                         LongTextCase{"WordsOf5000Characters", Words(834)},
                                         LongTextCase{"LinesOf2000", Lines(2000)}),
                         RowName<LongTextCase>);

TEST_F(MainDlgTest, AMessageOnScreenAlreadyMakesNoSecondNote)
{
    const std::string frame = FrameBody("[STX]MESSAGE[LF]2002-05-17 10:20:30[LF]mjones[LF]42[LF]Hello[ETX]");
    main.Connection().HandleFrame(frame);
    // The same number, sender and time with another text: the first note must stay as it was,
    // neither doubled nor overwritten.
    main.Connection().HandleFrame(FrameBody("[STX]MESSAGE[LF]2002-05-17 10:20:30[LF]mjones[LF]42[LF]changed[ETX]"));
    ASSERT_EQ(main.Notes().GetCount(), 1);
    CNoteDlg& note = *main.Notes().begin();
    EXPECT_EQ(note.text.Str(), "Hello");
    note.ShowWindow(SW_HIDE);  // hidden notes count as on screen
    main.Connection().HandleFrame(frame);
    EXPECT_EQ(main.Notes().GetCount(), 1);

    // Once the note is removed, the same frame makes a note again. Only notes that still exist
    // count as duplicates, not every message ever received.
    main.Notes().RemoveNote(&note);
    main.Connection().HandleFrame(frame);
    EXPECT_EQ(main.Notes().GetCount(), 1);
}

}  // namespace

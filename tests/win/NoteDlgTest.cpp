// The note: where new notes appear, what a note shows, and what its
// buttons, keys and the desktop do to it, against a loopback peer that
// plays the server.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ComposeDlg.h"
#include "ModalDriver.h"
#include "NoteDlg.h"
#include "NoteList.h"
#include "ServerSocket.h"
#include "TableRows.h"
#include "WinTestSupport.h"
#include "WireText.h"

using testing_wire::Bytes;

namespace {

// Builds a message that differs from the others just in what a test passes in; the date is fixed.
// `text` is a C string, so a test whose text is a `std::string` either passes `c_str()` or assigns
// `message.text` itself.
Message MessageOf(std::int32_t id, const char* sender = "mjones", const char* text = "See you there.")
{
    Message message;
    message.id = id;
    message.sender = sender;
    message.received = COleDateTime(2002, 5, 17, 10, 20, 30);
    message.text = text;
    return message;
}

RECT WindowRect(HWND window)
{
    RECT rect{};
    ::GetWindowRect(window, &rect);
    return rect;
}

// A control that does not exist gives a null handle, for which IsWindowEnabled is false, so it
// counts as disabled here.
bool Enabled(const CNoteDlg& note, int controlId)
{
    return ::IsWindowEnabled(note.GetDlgItem(controlId)) != FALSE;
}

class NoteTest : public testing::Test, protected LoopbackServer {
protected:
    void SetUp() override
    {
        // A failed assertion leaves SetUp at once and the test body is then skipped, so no test
        // runs on a connection that was not set up.
        ASSERT_TRUE(connection.Create());
        ConnectAndGreet(connection);
    }

    CServerSocket connection;
    // Declared after `connection`, which it is built on: members are destroyed in reverse order,
    // so the notes go while the connection still exists.
    CNoteList noteList{connection};
};

// New notes fill columns of 15 positions 25 pixels apart, 30 pixels between
// the columns; the 101st starts again at the corner.
TEST_F(NoteTest, NewNotesCascadeOverTheScreen)
{
    std::vector<RECT> rects;
    // Note i lands at index i - 1. The list keeps all 102 notes open, so the positions come from
    // one unbroken run of arrivals.
    for (int i = 1; i <= 102; ++i) rects.push_back(WindowRect(noteList.ShowNewNote(MessageOf(i)).GetSafeHwnd()));
    const RECT corner = rects[100];  // the 101st
    struct Expected {
        int note;
        int right;
        int down;
    };
    // Offsets are measured from note 101, so the test does not depend on where the cascade lies on
    // the screen. They fit column n / 15 and row n % 15: note 15 opens the second column (30, 0),
    // and note 100 = 6 * 15 + 10 sits 6 * 30 = 180 to the right and 10 * 25 = 250 down. Note 1 is
    // already one step below the corner, where note 102 lands again.
    for (const Expected e : {Expected{1, 0, 25}, {15, 30, 0}, {16, 30, 25}, {100, 180, 250}, {102, 0, 25}}) {
        const RECT& rect = rects[static_cast<size_t>(e.note - 1)];
        EXPECT_EQ(rect.left - corner.left, e.right) << "note " << e.note;
        EXPECT_EQ(rect.top - corner.top, e.down) << "note " << e.note;
        EXPECT_EQ(rect.right - rect.left, corner.right - corner.left) << "note " << e.note;
    }
}

TEST_F(NoteTest, ShowsTheMessageWithItsButtonsAndLogo)
{
    CNoteDlg& note = noteList.ShowNewNote(MessageOf(7, "mjones", "First line\r\nSecond line"));
    EXPECT_TRUE(::IsWindowVisible(note.GetSafeHwnd()));
    EXPECT_EQ(note.GetWindowText().Str(), "A Memotak");
    EXPECT_EQ(GetWindowTextOf(note.GetDlgItem(IDC_NOTE_TEXT)).Str(), "First line\r\nSecond line");
    for (const int button : {IDC_DRAG, IDC_NOTE_REPLY, IDC_NOTE_HIDE, IDC_NOTE_DELETE}) {
        // BM_GETIMAGE returns the icon handle set on the button and 0 if there is none, so this
        // tells that an icon was assigned, not how it is painted.
        EXPECT_NE(::SendMessageA(note.GetDlgItem(button), BM_GETIMAGE, IMAGE_ICON, 0), 0) << "button " << button;
    }
    EXPECT_NE(::SendMessageA(note.GetDlgItem(IDC_NOTE_LOGO), STM_GETIMAGE, IMAGE_BITMAP, 0), 0);
    // The permanent map yields the C++ object attached to the window. The cast is null unless the
    // handle control really is a CDragButton, which is why the next check must end the test before
    // `dragEnabled` is read.
    const auto* handle = dynamic_cast<const CDragButton*>(CWnd::FromHandlePermanent(note.GetDlgItem(IDC_DRAG)));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->dragEnabled, 1);
}

struct DeleteCase {
    const char* name;
    std::int32_t id;
    // The id as it stands in the frame: left-aligned and filled with blanks to ten characters, a
    // minus sign counting as one of them. 42 is two digits and eight blanks; 1234567890 needs no
    // filling.
    const char* idText;
};

class NoteDeleteTest : public NoteTest, public testing::WithParamInterface<DeleteCase> {};

TEST_P(NoteDeleteTest, TellsTheServerAndDestroysTheNote)
{
    CNoteDlg& note = noteList.ShowNewNote(MessageOf(GetParam().id));
    // Taken before the click, because the click is expected to destroy the note; after it, nothing
    // may go through `note` any more, and the bare handle is enough to ask whether the window is
    // gone.
    const HWND window = note.GetSafeHwnd();
    ::SendMessageA(note.GetDlgItem(IDC_NOTE_DELETE), BM_CLICK, 0, 0);
    const std::string expected = Bytes("[STX]DELMESS[LF]") + GetParam().idText + Bytes("[LF][ETX]");
    EXPECT_EQ(peer->ReceiveAtLeast(expected.size()), expected);
    EXPECT_TRUE(noteList.IsEmpty());
    EXPECT_FALSE(::IsWindow(window));
    EXPECT_EQ(noteList.HasNote(GetParam().id), 0);
}

INSTANTIATE_TEST_SUITE_P(Ids, NoteDeleteTest,
                         testing::Values(DeleteCase{"TwoDigits", 42, "42        "},
                                         DeleteCase{"Negative", -7, "-7        "},
                                         DeleteCase{"TenDigits", 1234567890, "1234567890"}),
                         RowName<DeleteCase>);

// The values index the name table in `NameOf`, so both must keep the same order.
enum class Hiding { HideButton, Escape, CloseCommand, Minimise };

class NoteHidingTest : public NoteTest, public testing::WithParamInterface<Hiding> {};

// Two of the ways act at once and two are posted, so the test waits for the note to vanish instead
// of checking straight away. The list must still hold the note afterwards, and showing it again
// must bring back the very rectangle it had.
TEST_P(NoteHidingTest, HidesWithoutDeletingAndRestoresInPlace)
{
    CNoteDlg& note = noteList.ShowNewNote(MessageOf(5));
    const RECT shown = WindowRect(note.GetSafeHwnd());
    switch (GetParam()) {
    case Hiding::HideButton: ::SendMessageA(note.GetDlgItem(IDC_NOTE_HIDE), BM_CLICK, 0, 0); break;
    // The key is posted to the focused button, not sent: a posted key passes through the message
    // loop, where dialog keys such as Escape are translated, while a sent one would go straight to
    // the button's own window procedure.
    case Hiding::Escape:
        ::SetFocus(note.GetDlgItem(IDC_NOTE_REPLY));
        ::PostMessageA(::GetFocus(), WM_KEYDOWN, VK_ESCAPE, 1);
        break;
    case Hiding::CloseCommand: note.PostMessage(WM_SYSCOMMAND, SC_CLOSE); break;
    case Hiding::Minimise: note.ShowWindow(SW_MINIMIZE); break;
    }
    ASSERT_TRUE(PumpUntil([&] { return !::IsWindowVisible(note.GetSafeHwnd()); }, 2000));
    EXPECT_EQ(noteList.GetCount(), 1);
    EXPECT_EQ(noteList.HasNote(5), 1);

    note.ShowWindow(SW_SHOWNORMAL);  // Restore All
    // The result of the wait is not checked, since the two expectations after it tell which half
    // failed: still hidden, or still an icon.
    PumpUntil([&] { return ::IsWindowVisible(note.GetSafeHwnd()) && !::IsIconic(note.GetSafeHwnd()); }, 2000);
    EXPECT_TRUE(::IsWindowVisible(note.GetSafeHwnd()));
    EXPECT_FALSE(::IsIconic(note.GetSafeHwnd()));
    const RECT restored = WindowRect(note.GetSafeHwnd());
    EXPECT_EQ(restored.left, shown.left);
    EXPECT_EQ(restored.top, shown.top);
    EXPECT_EQ(restored.right, shown.right);
    EXPECT_EQ(restored.bottom, shown.bottom);
}

std::string NameOf(const testing::TestParamInfo<Hiding>& info)
{
    // Indexed by the enum's value, so a new way of hiding needs its name here at the same
    // position.
    static const char* const names[] = {"HideButton", "Escape", "CloseCommand", "Minimise"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Ways, NoteHidingTest,
                         testing::Values(Hiding::HideButton, Hiding::Escape, Hiding::CloseCommand, Hiding::Minimise),
                         NameOf);

TEST_F(NoteTest, ReplyAndDeleteFollowTheConnection)
{
    CNoteDlg& note = noteList.ShowNewNote(MessageOf(9));
    EXPECT_TRUE(Enabled(note, IDC_NOTE_REPLY) && Enabled(note, IDC_NOTE_DELETE));
    // The peer hangs up, and the note has to find out by itself. The wait of 1000 ms leaves room
    // for about five of its looks.
    peer->Close();
    // The note looks every 200 ms.
    EXPECT_TRUE(PumpUntil([&] { return !Enabled(note, IDC_NOTE_REPLY) && !Enabled(note, IDC_NOTE_DELETE); }, 1000));
    // Hiding needs no server, so that button must stay usable while the other two are off.
    EXPECT_TRUE(Enabled(note, IDC_NOTE_HIDE));
    connection.TryConnect("127.0.0.1", listener.Port());  // a new socket
    ConnectAndGreet(connection);
    EXPECT_TRUE(PumpUntil([&] { return Enabled(note, IDC_NOTE_REPLY) && Enabled(note, IDC_NOTE_DELETE); }, 1000));
}

TEST_F(NoteTest, ReplyingTrimsTheSenderForGoodAndACancelSendsNothing)
{
    CNoteDlg& note = noteList.ShowNewNote(MessageOf(11, "bob \t "));
    std::string preset;
    // The driver has to exist before the click: BM_CLICK is sent, and does not return until the
    // compose dialog it opens has closed. The step therefore runs from the dialog's own message
    // loop, reads the preset recipient and posts the cancel, so that the step is over before the
    // dialog ends.
    ModalDriver driver({[&] {
        CComposeDlg* compose = FindOpenDialog<CComposeDlg>();
        if (compose == nullptr) return false;
        preset = compose->presetTo.Str();
        compose->PostMessage(WM_COMMAND, IDCANCEL);
        return true;
    }});
    ::SendMessageA(note.GetDlgItem(IDC_NOTE_REPLY), BM_CLICK, 0, 0);
    ASSERT_TRUE(driver.Done());
    EXPECT_EQ(preset, "bob");
    // The trimmed name is kept in the note itself, not just handed to the dialog.
    EXPECT_EQ(note.sender.Str(), "bob");
    // The user list request is all that may reach the peer within 300 ms; a message frame after it
    // would make the comparison fail.
    EXPECT_EQ(peer->ReceiveFor(300), Bytes("[STX]USRLIST[LF][ETX]"));
}

// A click on the logo tells who sent the message.
TEST_F(NoteTest, TheLogoOpensTheInformationWithTheSender)
{
    CNoteDlg& note = noteList.ShowNewNote(MessageOf(13, "mjones"));
    std::string shownSender;
    ModalDriver driver({[&] {
        const HWND info = ::GetActiveWindow();
        // The information window is recognised by its sender control. The note may still be the
        // active window on early ticks, so it is ruled out, and the step is tried again on the
        // next tick.
        const bool opened = info != nullptr && info != note.GetSafeHwnd() && ::GetDlgItem(info, IDC_INFO_SENDER);
        if (!opened) return false;
        shownSender = GetWindowTextOf(::GetDlgItem(info, IDC_INFO_SENDER)).Str();
        ::PostMessageA(info, WM_COMMAND, IDCANCEL, 0);
        return true;
    }});
    const HWND logo = note.GetDlgItem(IDC_NOTE_LOGO);
    // Sends the notification a static control gives its parent when clicked: control id in the low
    // word, STN_CLICKED in the high word, and the control's handle as the second parameter.
    note.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_NOTE_LOGO, STN_CLICKED), reinterpret_cast<LPARAM>(logo));
    ASSERT_TRUE(driver.Done());
    EXPECT_EQ(shownSender, "mjones");
}

// Whatever text the server sends, making its note leaves the user
// interface answering (another thread's message to it is answered within a
// fraction of a second), and a text far beyond what the compose dialog
// writes is shown cut, ending with how much was left out.
struct HugeTextCase {
    const char* name;
    std::string text;
};

// Overshoots by whole pieces and then cuts to the exact length, so the last piece may be partial:
// "word " at length 12 gives "word word wo". `piece` must not be empty, or the loop would never
// end.
std::string Repeated(const std::string& piece, size_t length)
{
    std::string text;
    while (text.size() < length) text += piece;
    text.resize(length);
    return text;
}

class HugeTextTest : public NoteTest, public testing::WithParamInterface<HugeTextCase> {};

// A second thread keeps sending WM_NULL to a window of the test's thread and times the answers.
// Such a message is answered only when this thread handles messages, so the time `ShowNewNote`
// spends without doing so appears as one long wait in `longestMs`.
TEST_P(HugeTextTest, TheNoteShowsItCutWithoutHoldingTheUserInterface)
{
    const std::string& text = GetParam().text;
    const HWND probe = ::CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::atomic<long> longestMs{0};
    std::thread user([&] {
        while (!stop) {
            const ULONGLONG asked = ::GetTickCount64();
            DWORD_PTR result = 0;
            ::SendMessageTimeoutA(probe, WM_NULL, 0, 0, SMTO_NORMAL, 60000, &result);
            // The user thread alone writes `longestMs`, so reading and then storing it loses
            // nothing. It is stored before `answers` goes up, so whoever sees the new count also
            // sees the time that belongs to it.
            longestMs = std::max<long>(longestMs, static_cast<long>(::GetTickCount64() - asked));
            ++answers;
            ::Sleep(5);
        }
    });
    // Makes sure the thread is already asking before the note is made; otherwise the whole hold
    // could pass without being measured.
    ASSERT_TRUE(PumpUntil([&] { return answers > 0; }));
    Message message = MessageOf(14);
    message.text = text;
    CNoteDlg& note = noteList.ShowNewNote(message);
    // A question asked while the note was being made may still be open here. Waiting for two
    // further answers, for example from 7 to 9, ensures that its time has been recorded before the
    // thread is stopped.
    const int answersBefore = answers;
    PumpUntil([&] { return answers > answersBefore + 1; });
    stop = true;
    user.join();
    ::DestroyWindow(probe);

    EXPECT_LT(longestMs, 500) << "the user interface was held while the note was made";
    const std::string shown = GetWindowTextOf(note.GetDlgItem(IDC_NOTE_TEXT)).Str();
    EXPECT_EQ(shown.substr(0, 20), text.substr(0, 20));
    EXPECT_LE(shown.size(), 7000u);
    const std::string marker = "more characters not shown]";
    // Guards the subtraction on the next line: sizes are unsigned, so a text shorter than the
    // marker would wrap round to a huge offset.
    ASSERT_GE(shown.size(), marker.size());
    EXPECT_EQ(shown.substr(shown.size() - marker.size()), marker) << shown.substr(shown.size() - 100);
}

// Three shapes of 60000 characters that wrap differently: no place to break at all, a blank after
// every fourth letter, and a line end after every fourteen characters.
INSTANTIATE_TEST_SUITE_P(Texts, HugeTextTest,
                         testing::Values(HugeTextCase{"OneWord", std::string(60000, 'x')},
                                         HugeTextCase{"Words", Repeated("word ", 60000)},
                                         HugeTextCase{"ShortLines", Repeated("a line of text\r\n", 60000)}),
                         RowName<HugeTextCase>);

// Up to what the compose dialog writes, the note shows the text as it came
// but for where its lines wrap.
TEST_F(NoteTest, ATextTheComposeDialogCanWriteIsShownWhole)
{
    const std::string text = Repeated("word ", 4000);
    CNoteDlg& note = noteList.ShowNewNote(MessageOf(15, "mjones", text.c_str()));
    std::string shown = GetWindowTextOf(note.GetDlgItem(IDC_NOTE_TEXT)).Str();
    // The text sent holds no line ends of its own, so whatever is erased here was put in by the
    // note for wrapping, and the rest must equal the original.
    std::erase(shown, '\r');
    std::erase(shown, '\n');
    EXPECT_EQ(shown, text);
}

// A paragraph too long for the note to lay out at once is broken between
// words: every line starts with a word and no word is cut in two.
TEST_F(NoteTest, ALongParagraphBreaksBetweenWords)
{
    for (const std::string piece : {"word ", "a somewhat longer sentence, with a comma. "}) {
        // Both texts have a blank at position 3000, so "end" stands as a word of its own. The
        // second piece has 42 characters: 71 of them make 2982, and the 18 left over are "a
        // somewhat longer ".
        const std::string text = Repeated(piece, 3000) + "end";
        // The count grows by one with each pass, which gives the two notes the ids 30 and 31.
        CNoteDlg& note = noteList.ShowNewNote(MessageOf(noteList.GetCount() + 30, "mjones", text.c_str()));
        const std::string shown = GetWindowTextOf(note.GetDlgItem(IDC_NOTE_TEXT)).Str();
        std::vector<std::string> lines;
        // Splits at each CR LF and keeps the rest as the last line. For "ab \r\ncd" it finds 3,
        // stores "ab ", goes on at 5, finds nothing more, stores "cd" and stops.
        for (size_t at = 0;;) {
            const size_t end = shown.find("\r\n", at);
            lines.push_back(shown.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos) break;
            at = end + 2;
        }
        ASSERT_GT(lines.size(), 1u) << "the paragraph was not broken";
        std::string joined;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NE(lines[i].front(), ' ') << "line " << i << " starts with a blank: " << lines[i].substr(0, 40);
            // The last line ends with the text itself and so has no blank to keep. In the others
            // the blank stays before the break, so joining the lines must restore the text
            // exactly.
            if (i + 1 < lines.size()) {
                EXPECT_EQ(lines[i].back(), ' ') << "line " << i << " cuts a word";
            }
            joined += lines[i];
        }
        EXPECT_EQ(joined, text);
    }
}

// Keys as the keyboard gives them, to whichever window has the keyboard.
void Type(const std::string& keys)
{
    for (const char key : keys) {
        INPUT input[2]{};
        input[0].type = INPUT_KEYBOARD;
        // The virtual key of a letter is its capital's ASCII code, and with no Shift sent it types
        // the small letter. This holds for letters, digits and the blank; other characters would
        // name unrelated keys. The cast keeps a negative char away from toupper, for which it is
        // undefined.
        input[0].ki.wVk = key == ' ' ? VK_SPACE : static_cast<WORD>(std::toupper(static_cast<unsigned char>(key)));
        input[1] = input[0];
        input[1].ki.dwFlags = KEYEVENTF_KEYUP;
        ::SendInput(2, input, sizeof(INPUT));
    }
}

// `window` comes after `above` in the z-order.
bool Below(HWND window, HWND above)
{
    // Walks down from just below `above`, so a window is never below itself. The two must be
    // siblings, such as two top-level windows, to be found in the same chain.
    for (HWND next = ::GetWindow(above, GW_HWNDNEXT); next != nullptr; next = ::GetWindow(next, GW_HWNDNEXT)) {
        if (next == window) return true;
    }
    return false;
}

int OpenComposeDialogs()
{
    int count = 0;
    for (HWND window : ThreadWindows()) {
        // Windows without an object of the class library give a null pointer, which the cast
        // passes through as null, so they are not counted.
        if (dynamic_cast<CComposeDlg*>(CWnd::FromHandlePermanent(window)) != nullptr && ::IsWindowVisible(window)) {
            ++count;
        }
    }
    return count;
}

// A note that arrives while the user types in a compose dialog shows itself
// without taking the keyboard: every key reaches the text, and the space
// that would press the new note's reply button opens nothing.
TEST_F(NoteTest, ANoteArrivingWhileTheUserTypesLeavesTheKeyboardAlone)
{
    std::string typed;
    int composeDialogs = 0;
    bool noteShown = false, noteUnderDialog = false;
    CComposeDlg* compose = nullptr;
    ModalDriver driver({[&] {
                            // Kept outside the step, because the later steps read the same
                            // dialog's text field.
                            compose = FindOpenDialog<CComposeDlg>();
                            if (compose == nullptr) return false;
                            ::SetForegroundWindow(compose->GetSafeHwnd());
                            ::SetFocus(compose->GetDlgItem(IDC_COMPOSE_TEXT));
                            Type("ab");
                            return true;
                        },
                        [&] {
                            // SendInput merely queues the keys, so the text is looked at again on
                            // each tick. The note is shown only after "ab" has arrived, when the
                            // text field is known to have the keyboard.
                            if (GetWindowTextOf(compose->GetDlgItem(IDC_COMPOSE_TEXT)).Str() != "ab") return false;
                            const HWND note = noteList.ShowNewNote(MessageOf(16)).GetSafeHwnd();
                            noteShown = ::IsWindowVisible(note) != FALSE;
                            // Shown, but under the dialog the user types in.
                            noteUnderDialog = Below(note, compose->GetSafeHwnd());
                            Type(" cd");
                            return true;
                        },
                        [&] {
                            typed = GetWindowTextOf(compose->GetDlgItem(IDC_COMPOSE_TEXT)).Str();
                            composeDialogs = OpenComposeDialogs();
                            // Waits for the rest of the keys, but goes on at once if the number of
                            // dialogs is no longer one, since the text might then never be
                            // completed. If keys are simply lost, the driver's own time limit ends
                            // the run and `Done()` stays false.
                            if (typed != "ab cd" && composeDialogs == 1) return false;
                            CDialog::EndEveryModalRun(IDCANCEL);
                            return true;
                        }});
    ComposeAndSend(connection, "mjones");
    EXPECT_TRUE(driver.Done()) << "stopped at step " << driver.StepsDone();
    EXPECT_TRUE(noteShown);
    EXPECT_TRUE(noteUnderDialog) << "the note covers the compose dialog";
    EXPECT_EQ(typed, "ab cd");
    EXPECT_EQ(composeDialogs, 1) << "a second compose dialog opened";
}

// The same while one of the program's message boxes has the keyboard: the
// note shows itself without taking it, and Enter still answers the box.
TEST_F(NoteTest, ANoteArrivingWhileAMessageBoxHasTheKeyboardLeavesItAlone)
{
    HWND box = nullptr;
    bool noteShown = false, boxKeptIt = false;
    int ticksOpen = 0;
    ModalDriver driver({[&] {
                            box = FindMessageBox();
                            if (box == nullptr) return false;
                            ::SetForegroundWindow(box);
                            const HWND note = noteList.ShowNewNote(MessageOf(17)).GetSafeHwnd();
                            noteShown = ::IsWindowVisible(note) != FALSE;
                            // The keyboard may be with the box itself or with its button, so both
                            // count. With no focus window in this thread, IsChild gets null and
                            // the check fails.
                            const HWND focus = ::GetFocus();
                            boxKeptIt = ::GetForegroundWindow() == box && (focus == box || ::IsChild(box, focus));
                            return true;
                        },
                        [&] {
                            INPUT input[2]{};
                            input[0].type = INPUT_KEYBOARD;
                            input[0].ki.wVk = VK_RETURN;
                            input[1] = input[0];
                            input[1].ki.dwFlags = KEYEVENTF_KEYUP;
                            ::SendInput(2, input, sizeof(INPUT));
                            return true;
                        },
                        [&] {
                            // Enter went elsewhere: the box is closed here, after half a second.
                            if (!::IsWindow(box)) return true;
                            // Ticks come about every 20 ms, so the 25th look is the half second.
                            // The box is then ended with IDABORT, which the comparison with IDOK
                            // below tells apart from an answer by Enter.
                            if (++ticksOpen < 25) return false;
                            ::EndDialog(box, IDABORT);
                            return true;
                        }});
    const int answer = ::MessageBoxA(nullptr, "The server says no.", "Memotak", MB_OK | MB_ICONHAND);
    // Two steps are enough, not `Done()`: when Enter closes the box before the next tick, its
    // message loop is over and the third step never gets a turn.
    EXPECT_GE(driver.StepsDone(), 2u) << "the box closed before the note came";
    EXPECT_TRUE(noteShown);
    EXPECT_TRUE(boxKeptIt) << "the note took the keyboard from the box";
    EXPECT_EQ(answer, IDOK) << "Enter did not answer the box";
}

// A note never covers one of the program's open dialogs or boxes, however
// it comes up meanwhile: arriving, clicked, resized, restored.
struct CoverCase {
    const char* name;
    bool inMessageBox;  // else in a compose dialog
    // Applied once the note is shown and while the dialog or box is still open.
    std::function<void(CNoteDlg&)> action;
};

class NoteCoverTest : public NoteTest, public testing::WithParamInterface<CoverCase> {};

TEST_P(NoteCoverTest, StaysUnderTheOpenDialog)
{
    const CoverCase& c = GetParam();
    HWND dialog = nullptr;
    bool shown = false, under = false;
    CComposeDlg compose;
    compose.serverSocket = &connection;
    ModalDriver driver({[&] {
        // Before the compose dialog has a window its handle is null, which IsWindowVisible answers
        // with false, so the step just waits for a later tick.
        dialog = c.inMessageBox ? FindMessageBox()
                                : (::IsWindowVisible(compose.GetSafeHwnd()) ? compose.GetSafeHwnd() : nullptr);
        if (dialog == nullptr) return false;
        CNoteDlg& note = noteList.ShowNewNote(MessageOf(noteList.GetCount() + 40));
        c.action(note);
        // Lets messages left by the action be handled before the z-order is read. Ticks that
        // arrive in this pumping do not restart the step, as the driver is marked busy.
        PumpPending();
        shown = ::IsWindowVisible(note.GetSafeHwnd()) != FALSE;
        under = Below(note.GetSafeHwnd(), dialog);
        if (c.inMessageBox) {
            ::EndDialog(dialog, IDOK);
        } else {
            compose.PostMessage(WM_COMMAND, IDCANCEL);
        }
        return true;
    }});
    if (c.inMessageBox) {
        ::MessageBoxA(nullptr, "The server says no.", "Memotak", MB_OK | MB_ICONHAND);
    } else {
        compose.DoModal();
    }
    EXPECT_TRUE(driver.Done()) << "stopped at step " << driver.StepsDone();
    EXPECT_TRUE(shown);
    EXPECT_TRUE(under) << "the note covers the " << (c.inMessageBox ? "message box" : "dialog");
}

// Does nothing, because showing the note is the whole case.
void Arrives(CNoteDlg&) {}
void Clicked(CNoteDlg& note)
{
    ::SetForegroundWindow(note.GetSafeHwnd());
    ::SetWindowPos(note.GetSafeHwnd(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}
void Resized(CNoteDlg& note)
{
    // The size call names HWND_TOP without SWP_NOZORDER, so it asks for the top place along with
    // the new size.
    RECT rect;
    ::GetWindowRect(note.GetSafeHwnd(), &rect);
    ::SetWindowPos(note.GetSafeHwnd(), HWND_TOP, 0, 0, rect.right - rect.left + 40, rect.bottom - rect.top + 30,
                   SWP_NOMOVE);
}
void Restored(CNoteDlg& note)
{
    note.ShowWindow(SW_HIDE);
    note.ShowWindow(SW_SHOWNORMAL);
}

INSTANTIATE_TEST_SUITE_P(Ways, NoteCoverTest,
                         testing::Values(CoverCase{"ArrivesDuringADialog", false, &Arrives},
                                         CoverCase{"ClickedDuringADialog", false, &Clicked},
                                         CoverCase{"ResizedDuringADialog", false, &Resized},
                                         CoverCase{"RestoredDuringADialog", false, &Restored},
                                         CoverCase{"ArrivesDuringABox", true, &Arrives},
                                         CoverCase{"ClickedDuringABox", true, &Clicked},
                                         CoverCase{"ResizedDuringABox", true, &Resized},
                                         CoverCase{"RestoredDuringABox", true, &Restored}),
                         RowName<CoverCase>);

TEST_F(NoteTest, ResizingKeepsTheTextFlushWithTheEdges)
{
    CNoteDlg& note = noteList.ShowNewNote(MessageOf(12));
    const HWND edit = note.GetDlgItem(IDC_NOTE_TEXT);
    const RECT before = WindowRect(edit);
    const RECT window = WindowRect(note.GetSafeHwnd());
    note.MoveWindow(window.left, window.top, window.right - window.left + 50, window.bottom - window.top + 30);
    // The client area comes in the note's own coordinates while `WindowRect` gives screen ones, so
    // its two corners are mapped to the screen before they are compared.
    RECT client{};
    ::GetClientRect(note.GetSafeHwnd(), &client);
    ::MapWindowPoints(note.GetSafeHwnd(), nullptr, reinterpret_cast<POINT*>(&client), 2);
    const RECT after = WindowRect(edit);
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.top, before.top);
    EXPECT_EQ(after.right, client.right);
    EXPECT_EQ(after.bottom, client.bottom);
}

// A text that runs past the bottom of the note shows the vertical scroll
// bar, the sign that it goes on; a text that fits, or a note made big
// enough for its text, shows none.
struct ScrollBarCase {
    const char* name;
    std::string text;
    // The note's size, grown (or shrunk) by so many pixels from its first
    // one, step by step, the text first scrolled to its end or not; after
    // each, whether the bar shows. Without it, the text shows from its
    // first line.
    struct Step {
        // Both counts are relative to the note's first size, not to the previous step, so {0, 0}
        // brings the original size back.
        int wider;
        int taller;
        bool bar;
        bool scrolledToEnd = false;
    };
    std::vector<Step> steps;
};

class NoteScrollBarTest : public NoteTest, public testing::WithParamInterface<ScrollBarCase> {};

// The bar as the user sees it: there, and usable.
bool ScrollBarShown(HWND edit, bool* usable)
{
    SCROLLBARINFO info{};
    // GetScrollBarInfo fails unless the size is filled in. On failure `usable` is left as it was,
    // so the caller may read it only when the result is true.
    info.cbSize = sizeof info;
    if (!::GetScrollBarInfo(edit, OBJID_VSCROLL, &info)) return false;
    *usable = (info.rgstate[0] & STATE_SYSTEM_UNAVAILABLE) == 0;
    return (info.rgstate[0] & (STATE_SYSTEM_INVISIBLE | STATE_SYSTEM_OFFSCREEN)) == 0 &&
           info.rcScrollBar.right > info.rcScrollBar.left;
}

TEST_P(NoteScrollBarTest, ShowsTheBarJustWhileTheTextRunsOn)
{
    CNoteDlg& note = noteList.ShowNewNote(MessageOf(17, "mjones", GetParam().text.c_str()));
    const HWND edit = note.GetDlgItem(IDC_NOTE_TEXT);
    const RECT first = WindowRect(note.GetSafeHwnd());
    bool usable = false;
    for (size_t i = 0; i < GetParam().steps.size(); ++i) {
        const auto& step = GetParam().steps[i];
        if (step.scrolledToEnd) ::SendMessageA(edit, WM_VSCROLL, SB_BOTTOM, 0);
        note.MoveWindow(first.left, first.top, first.right - first.left + step.wider,
                        first.bottom - first.top + step.taller);
        PumpPending();
        const bool shown = ScrollBarShown(edit, &usable);
        EXPECT_EQ(shown, step.bar) << "step " << i << ": " << step.wider << " wider, " << step.taller << " taller";
        if (shown) {
            EXPECT_TRUE(usable) << "step " << i << ": the bar shows but does not scroll";
        } else {
            EXPECT_EQ(::SendMessageA(edit, EM_GETFIRSTVISIBLELINE, 0, 0), 0)
                << "step " << i << ": the first lines are out of sight with no bar to bring them back";
        }
    }
}

// Stays below the 4000 characters that another test expects to be shown whole, so the bar is
// judged on the full text and not on a cut one.
const std::string longNote = Repeated("The printer on the second floor works again. ", 3700);
const std::string twelveLines = "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n10\r\n11\r\n12";

INSTANTIATE_TEST_SUITE_P(
    Texts, NoteScrollBarTest,
    testing::Values(ScrollBarCase{"AShortTextFits", "See you there.", {{0, 0, false}, {60, 40, false}}},
                    ScrollBarCase{"ALongTextRunsOnUntilTheNoteIsBigEnough",
                                  longNote,
                                  {{0, 0, true}, {900, 600, false, true}, {0, 0, true}}},
                    ScrollBarCase{"ShortLinesRunOnUntilTheNoteIsTallEnough",
                                  twelveLines,
                                  {{0, 0, true}, {0, 200, false, true}, {0, -20, true}}}),
    RowName<ScrollBarCase>);

TEST_F(NoteTest, RemovingANoteOutsideTheListRemovesNothing)
{
    noteList.ShowNewNote(MessageOf(1));
    noteList.ShowNewNote(MessageOf(2));
    // Built on the same connection and list but never shown through the list, so its address
    // matches none of the notes held there.
    CNoteDlg stranger(connection, noteList);
    noteList.RemoveNote(&stranger);
    noteList.RemoveNote(nullptr);
    EXPECT_EQ(noteList.GetCount(), 2);
    noteList.RemoveAllNotes();
    EXPECT_TRUE(noteList.IsEmpty());
}

TEST(NoteListLifetime, DestroysEveryNoteWithIt)
{
    CServerSocket connection;
    // Declared outside the inner block, so the handles outlive the list and can be checked after
    // its destructor has run.
    std::vector<HWND> windows;
    {
        CNoteList noteList(connection);
        for (int id : {5, 6}) windows.push_back(noteList.ShowNewNote(MessageOf(id)).GetSafeHwnd());
    }
    for (HWND window : windows) EXPECT_FALSE(::IsWindow(window));
}

}  // namespace

// The compose dialog: the user list as it arrives from the server, the
// ways to send and to give up, the text limit, and what happens to a
// message the connection cannot take.
#include <winsock2.h>
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ComposeDlg.h"
#include "ModalDriver.h"
#include "ServerSocket.h"
#include "TableRows.h"
#include "WinTestSupport.h"
#include "WireText.h"

using testing_wire::Bytes;

namespace {

// One row of the recipient list: its text and the index of its picture. The defaulted comparison
// lets a test compare whole vectors, which checks order, names and pictures at once; a failing row
// prints as "bob" 2.
struct Entry {
    std::string name;
    int image;
    friend bool operator==(const Entry&, const Entry&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Entry& e) { return out << '"' << e.name << "\" " << e.image; }
    // Not a table row: printed whole.
    friend void PrintTo(const Entry& e, std::ostream* out) { *out << e; }
};

// What the recipient list shows.
struct ListShown {
    std::vector<Entry> entries;
    int selected = -1;
    bool sendEnabled = false;
    bool listEnabled = false;
};

HWND SendButton(const CComposeDlg& dialog)
{
    return dialog.GetDlgItem(IDC_COMPOSE_SEND);
}

// A step can be polled before DoModal has created the window, or after it is gone; both count as
// not open, so the step returns false and is tried again.
bool IsOpen(const CComposeDlg& dialog)
{
    return dialog.GetSafeHwnd() != nullptr && ::IsWindowVisible(dialog.GetSafeHwnd());
}

// The Send button serves as the signal: it is disabled while the dialog waits and enabled once the
// list has been taken. Steps that read or choose a recipient must wait for this, since IsOpen
// alone is true earlier.
bool ListArrived(const CComposeDlg& dialog)
{
    return IsOpen(dialog) && ::IsWindowEnabled(SendButton(dialog));
}

// Copies everything out while the controls still exist. It has to be called from a step inside the
// modal loop, because the checks run after DoModal has returned. A `selected` of -1 means no row
// is chosen.
ListShown ReadList(CComposeDlg& dialog)
{
    ListShown shown;
    for (int i = 0; i < dialog.RecipientList().GetCount(); ++i) {
        shown.entries.push_back({dialog.RecipientList().GetItemText(i).Str(), dialog.RecipientList().GetItemImage(i)});
    }
    shown.selected = dialog.RecipientList().GetCurSel();
    shown.sendEnabled = ::IsWindowEnabled(SendButton(dialog)) != FALSE;
    shown.listEnabled = ::IsWindowEnabled(dialog.RecipientList()) != FALSE;
    return shown;
}

// The server's reply, as the connection hands it on.
void DeliverUserList(CServerSocket& connection, const std::string& list)
{
    connection.DeliverUserList(list);
}

// A keystroke as the focused control `target` would get it, through the
// modal loop (accelerators, dialog keys) like a real one.
void PressKey(HWND target, UINT key, bool control = false)
{
    BYTE state[256];
    ::GetKeyboardState(state);
    // WM_KEYDOWN does not say whether Control is held, so that is looked up in the thread's key
    // state, where 0x80 marks a key as down. It is written on each call, so a plain key after a
    // Ctrl combination does not inherit Control.
    state[VK_CONTROL] = control ? 0x80 : 0;
    ::SetKeyboardState(state);
    ::SetFocus(target);
    ::PostMessageA(target, WM_KEYDOWN, key, 1);
    ::PostMessageA(target, WM_KEYUP, key, 0xC0000001);
}

// PressKey cannot let go of Control itself: it only posts its messages, and the modal loop looks
// at the key state when it handles them later. TearDown calls this instead, so that a held Control
// does not leak into the next test in the same thread.
void ReleaseControl()
{
    BYTE state[256];
    ::GetKeyboardState(state);
    state[VK_CONTROL] = 0;
    ::SetKeyboardState(state);
}

class ComposeDlgTest : public testing::Test {
protected:
    void SetUp() override
    {
        dialog.serverSocket = &connection;
    }
    void TearDown() override { ReleaseControl(); }

    CServerSocket connection;
    // Declared after `connection` so that it is destroyed first, while the connection its
    // `serverSocket` points to still exists.
    CComposeDlg dialog;
};

// `list` is the body of a USRLIST reply, one user a line, and `presetTo` is the recipient asked
// for before the dialog opens. `selected` is the row expected to be chosen, counted from 0, or -1
// for none.
struct ListCase {
    const char* name;
    const char* list;
    const char* presetTo;
    std::vector<Entry> entries;
    int selected;
};

class RecipientListTest : public ComposeDlgTest, public testing::WithParamInterface<ListCase> {};

TEST_P(RecipientListTest, ShowsTheServersUsersWithTheirPictures)
{
    const ListCase& c = GetParam();
    dialog.presetTo = c.presetTo;
    bool disabledWhileWaiting = false;
    ListShown shown;
    ModalDriver driver({
        [&] {
            if (!IsOpen(dialog)) return false;
            // Read before the list is delivered in this same step; afterwards a timer tick could
            // enable both controls and the waiting state could no longer be seen.
            disabledWhileWaiting = !::IsWindowEnabled(SendButton(dialog)) && !::IsWindowEnabled(dialog.RecipientList());
            DeliverUserList(connection, c.list);
            return true;
        },
        [&] {
            if (!ListArrived(dialog)) return false;
            shown = ReadList(dialog);
            // Posted, not sent, so this step returns and is counted as done before the dialog
            // starts to close.
            dialog.PostMessage(WM_COMMAND, IDCANCEL);
            return true;
        },
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    // Comes before the checks on `shown`, which still holds its defaults if the steps did not run
    // to the end.
    ASSERT_TRUE(driver.Done());
    EXPECT_TRUE(disabledWhileWaiting);
    EXPECT_EQ(shown.entries, c.entries);
    EXPECT_EQ(shown.selected, c.selected);
    EXPECT_TRUE(shown.sendEnabled && shown.listEnabled);
    EXPECT_TRUE(connection.userList.IsEmpty()) << "the one reader consumes the list";
}

// The name starts at the sixth character however wide the status is: "1    alice" and "-1   bob"
// both have five characters before it, and "abc" is too short to have a name. Statuses 0 to 2 pick
// the picture of that number, 7 and -1 both give 2, and text that is no number gives 0. A preset
// matches without regard to case but blanks count, and of two equal names the later row wins.
INSTANTIATE_TEST_SUITE_P(
    Lists, RecipientListTest,
    testing::Values(
        ListCase{"OneUser", "1    alice", "", {{"alice", 1}}, -1},
        ListCase{"StatusAboveTwo", "7    bob", "", {{"bob", 2}}, -1},
        ListCase{"NegativeStatus", "-1   bob", "", {{"bob", 2}}, -1},
        ListCase{"NoNumber", "x    carol", "", {{"carol", 0}}, -1},
        // An empty name matches an empty preset, as any equal names do.
        ListCase{"ShortLine", "abc", "", {{"", 0}}, 0},
        ListCase{"EmptyLineBetween", "1    a\n\n2    b", "", {{"a", 1}, {"", 0}, {"b", 2}}, 1},
        ListCase{"TrailingLineFeed", "1    a\n", "", {{"a", 1}}, -1},
        ListCase{"EmptyList", "", "", {}, -1},
        ListCase{"ServersOrderDespiteSorting", "0    zed\n0    amy", "", {{"zed", 0}, {"amy", 0}}, -1},
        ListCase{"PresetInCapitals", "0    bob\n1    alice", "ALICE", {{"bob", 0}, {"alice", 1}}, 1},
        ListCase{"TrailingBlankDoesNotMatch", "1    alice ", "alice", {{"alice ", 1}}, -1},
        ListCase{"LaterDuplicateSelected", "1    bob\n2    bob", "bob", {{"bob", 1}, {"bob", 2}}, 1}),
    RowName<ListCase>);

// The connection tells the dialog when the server's list arrives: the
// list is filled by the time the reply has been handled, with no timer to
// wait for, and the connection no longer counts the dialog as waiting.
TEST_F(ComposeDlgTest, TheListIsFilledAsSoonAsTheReplyIsHandled)
{
    bool filledAtOnce = false;
    int readersAfter = -1;
    ModalDriver driver({
        [&] {
            if (!IsOpen(dialog)) return false;
            connection.HandleFrame(testing_wire::FrameBody("[STX]USRLIST[LF]1    alice[LF]2    bob[ETX]"));
            filledAtOnce = ListArrived(dialog) && dialog.RecipientList().GetCount() == 2;
            readersAfter = connection.UserListReaders();
            dialog.PostMessage(WM_COMMAND, IDCANCEL);
            return true;
        },
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    ASSERT_TRUE(driver.Done());
    EXPECT_TRUE(filledAtOnce) << "the dialog did not hear of the list when it came";
    EXPECT_EQ(readersAfter, 0);
}

// Type-to-find in the recipient list, as in the lists of Windows: letters
// typed in quick succession select the first name that starts with them
// (the case of A to Z ignored); the same letter again goes on to the next
// name with it; a letter that no name starts with changes nothing.
struct FindCase {
    const char* name;
    const char* typed;
    const char* selected;  // empty: nothing selected
};

class TypeToFindTest : public ComposeDlgTest, public testing::WithParamInterface<FindCase> {};

TEST_P(TypeToFindTest, TypingSelectsTheFirstNameStartingWithIt)
{
    const FindCase& c = GetParam();
    std::string selected = "(not read)";
    ModalDriver driver({
        [&] {
            if (!IsOpen(dialog)) return false;
            DeliverUserList(connection, "1    alice\n0    bob\n1    mary\n2    mike\n1    Mona\n1    zed");
            return true;
        },
        [&] {
            if (!ListArrived(dialog)) return false;
            ::SetFocus(dialog.RecipientList().GetSafeHwnd());
            const HWND focus = ::GetFocus();
            for (const char* key = c.typed; *key != '\0'; ++key) ::PostMessageA(focus, WM_CHAR, *key, 1);
            return true;
        },
        [&] {
            const int at = dialog.RecipientList().GetCurSel();
            selected = at >= 0 ? dialog.RecipientList().GetItemText(at).Str() : "";
            dialog.PostMessage(WM_COMMAND, IDCANCEL);
            return true;
        },
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    ASSERT_TRUE(driver.Done());
    EXPECT_EQ(selected, c.selected);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, TypeToFindTest,
    testing::Values(FindCase{"FirstLetter", "m", "mary"}, FindCase{"TwoLetters", "mi", "mike"},
                    FindCase{"CaseIgnored", "MO", "Mona"}, FindCase{"SameLetterAgain", "mm", "mike"},
                    FindCase{"SameLetterThrice", "mmm", "Mona"}, FindCase{"SameLetterWrapsRound", "mmmm", "mary"},
                    FindCase{"AnotherLetter", "b", "bob"}, FindCase{"NoNameStartsSo", "q", ""},
                    FindCase{"ALetterNoNameFollowsWith", "mq", "mary"}),
    RowName<FindCase>);

TEST_F(ComposeDlgTest, EnterBreaksTheLineAndCtrlEnterSends)
{
    dialog.presetTo = "bob";
    ModalDriver driver({
        [&] {
            if (!IsOpen(dialog)) return false;
            DeliverUserList(connection, "1    bob");
            return true;
        },
        [&] {
            if (!ListArrived(dialog)) return false;
            PressKey(dialog.GetDlgItem(IDC_COMPOSE_TEXT), VK_RETURN);
            return true;
        },
        [&] {
            // Waits until the plain Enter has become a line break in the edit. That shows the
            // dialog did not take it as OK, and keeps the Ctrl+Enter from overtaking it.
            if (GetWindowTextOf(dialog.GetDlgItem(IDC_COMPOSE_TEXT)) != "\r\n") return false;
            PressKey(dialog.GetDlgItem(IDC_COMPOSE_TEXT), VK_RETURN, true);
            return true;
        },
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    ASSERT_TRUE(driver.Done());
    EXPECT_EQ(std::string(dialog.chosenTo), "bob");
    EXPECT_EQ(std::string(dialog.text), "\r\n");
}

// Ctrl+Enter runs Send even before the list has come; with no recipient
// chosen nothing is sent and the dialog stays open with its text. The
// default OK (Enter on the list) takes the selection as Send does.
TEST_F(ComposeDlgTest, NoKindOfOkEndsWithoutARecipient)
{
    MessageBoxAnswerer boxes;
    bool openAfterCtrlEnter = false;
    ModalDriver driver({
        [&] {
            if (!IsOpen(dialog)) return false;
            ::SetDlgItemTextA(dialog.GetSafeHwnd(), IDC_COMPOSE_TEXT, "kept");
            PressKey(dialog.GetDlgItem(IDC_COMPOSE_TEXT), VK_RETURN, true);
            return true;
        },
        [&] {
            // The first message box is the sign that Ctrl+Enter has been handled; only then does
            // it mean anything that the dialog is still open.
            if (boxes.texts.empty()) return false;
            openAfterCtrlEnter = IsOpen(dialog);
            DeliverUserList(connection, "1    bob\n2    carol");
            return true;
        },
        [&] {
            if (!ListArrived(dialog)) return false;
            dialog.PostMessage(WM_COMMAND, IDOK);  // nobody selected
            return true;
        },
        [&] {
            // The second refusal must be over before a row is chosen, or the posted IDOK could
            // find carol, row 1, already selected. CB_SETCURSEL sends the parent no selection
            // notice, so the dialog has to read the selection when OK arrives.
            if (boxes.texts.size() < 2) return false;
            ::SendMessageA(dialog.RecipientList(), CB_SETCURSEL, 1, 0);
            dialog.PostMessage(WM_COMMAND, IDOK);
            return true;
        },
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    ASSERT_TRUE(driver.Done());
    EXPECT_TRUE(openAfterCtrlEnter);
    EXPECT_EQ(boxes.texts, (std::vector<std::string>{CComposeDlg::noRecipientText, CComposeDlg::noRecipientText}));
    EXPECT_EQ(std::string(dialog.chosenTo), "carol");
    EXPECT_EQ(std::string(dialog.text), "kept");
}

TEST_F(ComposeDlgTest, TakesFourThousandCharactersAndNoMore)
{
    std::string withBreaks;
    for (int i = 0; i < 1000; ++i) withBreaks += "ab\r\n";  // 4000, line breaks counting two
    dialog.text = withBreaks + "x";                          // preset beyond what the edit would take
    dialog.presetTo = "bob";
    MessageBoxAnswerer boxes;
    LRESULT limit = 0;
    std::string afterTyping;
    ModalDriver driver({
        [&] {
            if (!IsOpen(dialog)) return false;
            limit = ::SendMessageA(dialog.GetDlgItem(IDC_COMPOSE_TEXT), EM_GETLIMITTEXT, 0, 0);
            DeliverUserList(connection, "1    bob");
            return true;
        },
        [&] {
            if (!ListArrived(dialog)) return false;
            dialog.PostMessage(WM_COMMAND, IDC_COMPOSE_SEND);  // 4001 characters: refused
            return true;
        },
        [&] {
            if (boxes.texts.empty()) return false;
            // Setting the window text is not held to the edit's limit, so the limit is tried with
            // a WM_CHAR, the way a typed character comes in. The caret is first put at 4000, the
            // end of the text.
            const HWND edit = dialog.GetDlgItem(IDC_COMPOSE_TEXT);
            ::SetWindowTextA(edit, withBreaks.c_str());
            ::SendMessageA(edit, EM_SETSEL, 4000, 4000);
            ::SendMessageA(edit, WM_CHAR, 'y', 1);  // the edit takes no 4001st character
            afterTyping = GetWindowTextOf(edit).Str();
            dialog.PostMessage(WM_COMMAND, IDC_COMPOSE_SEND);
            return true;
        },
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    ASSERT_TRUE(driver.Done());
    EXPECT_EQ(limit, 4000);
    ASSERT_EQ(boxes.texts.size(), 1u);
    // Only the number is checked, so the wording around it may change.
    EXPECT_NE(boxes.texts[0].find("4000"), std::string::npos) << boxes.texts[0];
    EXPECT_EQ(afterTyping, withBreaks);
    EXPECT_EQ(dialog.text.Str(), withBreaks);
}

TEST_F(ComposeDlgTest, ResizingKeepsTheTextFlushWithTheEdges)
{
    RECT before{}, after{}, client{};
    ModalDriver driver({
        [&] {
            if (!IsOpen(dialog)) return false;
            const HWND edit = dialog.GetDlgItem(IDC_COMPOSE_TEXT);
            ::GetWindowRect(edit, &before);
            RECT window;
            dialog.GetWindowRect(&window);
            // Grows the window by 60 across and 40 down. The edit's top left corner must stay put
            // while its right and bottom edges follow the client area.
            dialog.MoveWindow(window.left, window.top, window.right - window.left + 60, window.bottom - window.top + 40);
            ::GetWindowRect(edit, &after);
            ::GetClientRect(dialog.GetSafeHwnd(), &client);
            ::MapWindowPoints(dialog.GetSafeHwnd(), nullptr, reinterpret_cast<POINT*>(&client), 2);
            dialog.PostMessage(WM_COMMAND, IDCANCEL);
            return true;
        },
    });
    dialog.DoModal();
    ASSERT_TRUE(driver.Done());
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.top, before.top);
    // Both sides are screen coordinates: GetWindowRect reports them, and the client rectangle was
    // mapped to the screen as two points, its top left and bottom right corners.
    EXPECT_EQ(after.right, client.right);
    EXPECT_EQ(after.bottom, client.bottom);
}

// Two dialogs can wait for the list at once (a reply from one note while a
// new message is being written): each is told, with all of it, and stops
// waiting; a later list reaches neither.
struct RecordingReader : IUserListReader {
    std::vector<std::string> lists;
    void OnUserListArrived(const CString& list) override { lists.push_back(list.Str()); }
};

TEST(UserListSlot, EveryWaitingReaderTakesTheWholeList)
{
    CServerSocket connection;
    RecordingReader first, second;
    connection.AddUserListReader(first);
    connection.AddUserListReader(second);
    connection.DeliverUserList("1    alice\n2    bob");
    EXPECT_EQ(first.lists, std::vector<std::string>{"1    alice\n2    bob"});
    EXPECT_EQ(second.lists, std::vector<std::string>{"1    alice\n2    bob"});
    EXPECT_TRUE(connection.userList.IsEmpty());
    EXPECT_EQ(connection.UserListReaders(), 0);
    connection.DeliverUserList("1    carol");
    EXPECT_EQ(first.lists.size(), 1u);
    EXPECT_EQ(second.lists.size(), 1u);
}

TEST_F(ComposeDlgTest, ADialogGivenUpWhileWaitingLeavesNoReaderBehind)
{
    {
        CComposeDlg waiting;
        waiting.serverSocket = &connection;
        ModalDriver driver({[&] {
            if (!IsOpen(waiting)) return false;
            EXPECT_EQ(connection.UserListReaders(), 1);
            waiting.PostMessage(WM_COMMAND, IDCANCEL);
            return true;
        }});
        EXPECT_EQ(waiting.DoModal(), IDCANCEL);
    }
    // Checked once `waiting` is destroyed, so it holds whether closing or destruction signs the
    // reader off. A reader left over would be counted among those the next list is kept for.
    EXPECT_EQ(connection.UserListReaders(), 0);
}

// Against a loopback peer playing the server: what the user confirms goes
// out as MESSAGE, and what the user gives up sends nothing but the list
// request.
class ComposeAndSendTest : public testing::Test, protected LoopbackServer {
protected:
    void SetUp() override
    {
        // The assertion leaves SetUp on failure, so ConnectAndGreet never runs on a socket that
        // could not be created.
        ASSERT_TRUE(connection.Create());
        ConnectAndGreet(connection);
    }

    // The open compose dialog, once it is up.
    static CComposeDlg* OpenDialog() { return FindOpenDialog<CComposeDlg>(); }

    CServerSocket connection;
};

TEST_F(ComposeAndSendTest, SendsTheConfirmedMessage)
{
    ModalDriver driver({
        [&] {
            if (OpenDialog() == nullptr) return false;
            peer->Send(Bytes("[STX]USRLIST[LF]1    alice[LF]1    bob[ETX]"));
            return true;
        },
        [&] {
            CComposeDlg* dialog = OpenDialog();
            if (dialog == nullptr || !ListArrived(*dialog)) return false;
            ::SetDlgItemTextA(dialog->GetSafeHwnd(), IDC_COMPOSE_TEXT, "Lunch at one?\r\nBring the report.");
            dialog->PostMessage(WM_COMMAND, IDC_COMPOSE_SEND);
            return true;
        },
    });
    // The preset is in capitals while the list has "bob"; the message must carry the name as the
    // list spells it.
    EXPECT_TRUE(ComposeAndSend(connection, "BOB"));
    ASSERT_TRUE(driver.Done());
    const std::string user = connection.userName.Str();
    // The list request comes first because opening the dialog sends it. The message then has
    // sender, recipient and text on successive lines, and the text's own line break goes out
    // unchanged as CR LF.
    const std::string expected = Bytes("[STX]USRLIST[LF][ETX][STX]MESSAGE[LF]") + user +
                                 Bytes("[LF]bob[LF]Lunch at one?[CR][LF]Bring the report.[ETX]");
    EXPECT_EQ(peer->ReceiveAtLeast(expected.size()), expected);
}

TEST_F(ComposeAndSendTest, EscapeSendsNothing)
{
    ModalDriver driver({[&] {
        CComposeDlg* dialog = OpenDialog();
        // Does not wait for the list, and the peer never sends one: Escape must work while the
        // dialog is still waiting.
        if (dialog == nullptr) return false;
        PressKey(dialog->GetDlgItem(IDC_COMPOSE_TEXT), VK_ESCAPE);
        return true;
    }});
    EXPECT_FALSE(ComposeAndSend(connection, "bob"));
    ASSERT_TRUE(driver.Done());
    // There is no size to wait for when nothing more should come, so this listens for a set time
    // instead of using ReceiveAtLeast.
    EXPECT_EQ(peer->ReceiveFor(300), Bytes("[STX]USRLIST[LF][ETX]"));
}

// A message confirmed while the connection is down is not lost: the user
// is told and gets it back to send later, recipient and text as they were.
TEST_F(ComposeAndSendTest, AMessageTheConnectionRefusesIsKeptForTheUser)
{
    std::string boxText;
    std::string textAgain;
    std::string recipientAgain;
    ModalDriver driver({
        [&] {
            CComposeDlg* dialog = OpenDialog();
            if (dialog == nullptr) return false;
            peer->Send(Bytes("[STX]USRLIST[LF]1    bob[ETX]"));
            return true;
        },
        [&] {
            CComposeDlg* dialog = OpenDialog();
            if (dialog == nullptr || !ListArrived(*dialog)) return false;
            ::SetDlgItemTextA(dialog->GetSafeHwnd(), IDC_COMPOSE_TEXT, "written offline");
            peer->Close();  // the server goes
            return true;
        },
        [&] {
            // Send must not be pressed until the connection has noticed that the peer is gone, or
            // the message could still be accepted.
            if (connection.connected) return false;
            OpenDialog()->PostMessage(WM_COMMAND, IDC_COMPOSE_SEND);
            return true;
        },
        [&] {
            // The box is answered by hand here because the test needs Retry, the answer that
            // brings the dialog back.
            const HWND box = FindMessageBox();
            if (box == nullptr) return false;
            boxText = MessageBoxText(box);
            ::PostMessageA(box, WM_COMMAND, IDRETRY, 0);
            return true;
        },
        [&] {
            CComposeDlg* dialog = OpenDialog();
            if (dialog == nullptr) return false;
            // With the peer closed no reply can come, so the list for the reopened dialog is put
            // in place directly.
            DeliverUserList(connection, "1    bob");
            return true;
        },
        [&] {
            CComposeDlg* dialog = OpenDialog();
            if (dialog == nullptr || !ListArrived(*dialog)) return false;
            textAgain = GetWindowTextOf(dialog->GetDlgItem(IDC_COMPOSE_TEXT)).Str();
            const int selected = dialog->RecipientList().GetCurSel();
            recipientAgain = selected >= 0 ? dialog->RecipientList().GetItemText(selected).Str() : "";
            dialog->PostMessage(WM_COMMAND, IDCANCEL);
            return true;
        },
    });
    // False because the reopened dialog is cancelled, so the message was never sent.
    EXPECT_FALSE(ComposeAndSend(connection, "bob"));
    ASSERT_TRUE(driver.Done()) << "stopped after step " << driver.StepsDone();
    EXPECT_EQ(boxText, notSentText);
    EXPECT_EQ(textAgain, "written offline");
    EXPECT_EQ(recipientAgain, "bob");
}

// Leaving the program ends the dialog and the box that keeps a refused
// message, without opening it again.
TEST_F(ComposeAndSendTest, EndingEveryModalRunGivesTheMessageUp)
{
    connection.Close();
    // Closing a socket on our own side brings no FD_CLOSE notification, so the event is handed
    // over directly. The dialog then opens on a connection already known to be lost.
    connection.HandleEvent(FD_CLOSE, 0);
    ModalDriver driver({
        [&] {
            CComposeDlg* dialog = OpenDialog();
            if (dialog == nullptr) return false;
            DeliverUserList(connection, "1    bob");
            return true;
        },
        [&] {
            CComposeDlg* dialog = OpenDialog();
            if (dialog == nullptr || !ListArrived(*dialog)) return false;
            dialog->PostMessage(WM_COMMAND, IDC_COMPOSE_SEND);
            return true;
        },
        [&] {
            // The box shows that the message was refused, which is the moment when the dialog
            // could be opened again. Ending every modal run here must make ComposeAndSend return
            // false instead.
            if (FindMessageBox() == nullptr) return false;
            CDialog::EndEveryModalRun(IDCANCEL);
            return true;
        },
    });
    EXPECT_FALSE(ComposeAndSend(connection, "bob"));
    ASSERT_TRUE(driver.Done());
    EXPECT_EQ(OpenDialog(), nullptr);
}

}  // namespace

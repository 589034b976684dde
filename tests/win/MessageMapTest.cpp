// Message-map entries: which commands and notifications each kind of entry
// takes, and how it cracks their parameters.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Afx.h"
#include "ComboBoxEx.h"
#include "DataExchange.h"
#include "Dialog.h"
#include "ImageList.h"
#include "SpinButtonCtrl.h"
#include "WinApp.h"
#include "TableRows.h"
#include "WinTestSupport.h"
#include "resource.h"

namespace {

// The compose template with a message map of its own: each handler records
// that it was reached, and with what.
class MapDlg : public CMapped<MapDlg, CDialog> {
public:
    // Defined below the class, since its initialiser takes the addresses of the handlers; being a
    // member of the class it may name the private ones.
    static const MessageEntries messageEntries;

    // Messages from WM_APP up to 0xBFFF are left to applications, so no system message can arrive
    // under this number. The number after it has no entry and serves as the counter-example.
    static constexpr UINT appMessage = WM_APP + 7;
    static constexpr UINT_PTR firstTimerId = 61;
    static constexpr UINT_PTR secondTimerId = 62;
    // Must not be 0, the answer of the default processing; otherwise a notification's result could
    // not tell whether the handler was reached.
    static constexpr LRESULT notifyAnswer = 77;

    MapDlg() : CMapped(IDD_COMPOSE) {}

    // The records are emptied last: creating, moving and showing the window send messages of their
    // own, and whatever those recorded would be counted as the test's. SW_SHOWNA shows the dialog
    // without activating it.
    bool Open()
    {
        if (!Create(IDD_COMPOSE)) return false;
        ::SetWindowPos(GetSafeHwnd(), nullptr, 200, 150, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        ShowWindow(SW_SHOWNA);
        reached.clear();
        sizes.clear();
        return true;
    }

    struct SizeSeen {
        UINT type;
        int width;
        int height;
    };
    std::vector<std::string> reached;
    std::vector<SizeSeen> sizes;
    // Points to the sender's own structure and is good only while that lives. The tests compare
    // the address and never look through it.
    const NMHDR* header = nullptr;
    WPARAM appWParam = 0;
    LPARAM appLParam = 0;

private:
    void OnTextChange() { reached.push_back("text changed"); }
    void OnHandleDoubleClick() { reached.push_back("handle double-clicked"); }
    void OnSend() { reached.push_back("send"); }
    LRESULT OnRecipientClick(NMHDR* sent)
    {
        reached.push_back("recipient clicked");
        header = sent;
        return notifyAnswer;
    }
    void OnSize(UINT type, int width, int height) { sizes.push_back({type, width, height}); }
    void OnFirstTimer() { reached.push_back("first timer"); }
    void OnSecondTimer() { reached.push_back("second timer"); }
    LRESULT OnAppMessage(WPARAM wParam, LPARAM lParam)
    {
        reached.push_back("app message");
        appWParam = wParam;
        appLParam = lParam;
        // The answer depends on the parameter, so that one check covers both ways: 234 goes in and
        // 1234 must come back.
        return static_cast<LRESULT>(wParam + 1000);
    }
};

// A button click and a menu command both carry code 0 (BN_CLICKED is 0), which is why one Command
// entry serves both. CommandNotify is bound to a single code of a single control. The two Timer
// entries differ in nothing but their id.
const MapDlg::MessageEntries MapDlg::messageEntries = {
    CommandNotify<&MapDlg::OnTextChange>(IDC_COMPOSE_TEXT, EN_CHANGE),
    CommandNotify<&MapDlg::OnHandleDoubleClick>(IDC_DRAG, BN_DOUBLECLICKED),
    Command<&MapDlg::OnSend>(IDC_COMPOSE_SEND),
    Notify<&MapDlg::OnRecipientClick>(IDC_COMPOSE_RECIPIENT, NM_CLICK),
    Size<&MapDlg::OnSize>(),
    WindowMessage<&MapDlg::OnAppMessage>(appMessage),
    Timer<&MapDlg::OnFirstTimer>(firstTimerId),
    Timer<&MapDlg::OnSecondTimer>(secondTimerId),
};

class MessageMapTest : public testing::Test {
protected:
    // A fatal failure in SetUp skips the test body, so no test runs against a dialog that did not
    // open.
    void SetUp() override { ASSERT_TRUE(dialog.Open()); }
    MapDlg dialog;
};

// A WM_COMMAND as a menu (code 0), an accelerator (code 1) or a control
// (its notification code and its handle) sends it.
struct CommandRow {
    const char* name;
    int id;
    WORD code;
    // Decides the lParam of the message: the control's window handle when true, null for a menu or
    // an accelerator.
    bool fromControl;
    std::vector<std::string> reached;
};

class CommandEntries : public MessageMapTest, public testing::WithParamInterface<CommandRow> {};

TEST_P(CommandEntries, TakeTheirIdAndCodeOnly)
{
    const CommandRow& row = GetParam();
    const HWND control = row.fromControl ? dialog.GetDlgItem(row.id) : nullptr;
    // Without this check a row whose control is absent from the template would send a null handle
    // and so quietly test the menu case instead.
    ASSERT_TRUE(!row.fromControl || control != nullptr);
    // The id travels in the low word of wParam and the code in the high word, as Windows itself
    // packs them.
    dialog.SendMessage(WM_COMMAND, MAKEWPARAM(row.id, row.code), reinterpret_cast<LPARAM>(control));
    // Comparing the whole list also catches a handler that is reached twice or a second handler
    // reached as well.
    EXPECT_EQ(dialog.reached, row.reached);
}

const CommandRow commandRows[] = {
    {"MenuEntryReachesCommand", IDC_COMPOSE_SEND, 0, false, {"send"}},
    {"AcceleratorReachesCommand", IDC_COMPOSE_SEND, 1, false, {"send"}},
    {"ButtonClickReachesCommand", IDC_COMPOSE_SEND, BN_CLICKED, true, {"send"}},
    {"ButtonFocusDoesNotReachCommand", IDC_COMPOSE_SEND, BN_SETFOCUS, true, {}},
    {"ButtonDoubleClickDoesNotReachCommand", IDC_COMPOSE_SEND, BN_DOUBLECLICKED, true, {}},
    {"MenuEntryOfAnotherIdReachesNothing", 4321, 0, false, {}},
    {"EditChangeReachesCommandNotify", IDC_COMPOSE_TEXT, EN_CHANGE, true, {"text changed"}},
    {"EditUpdateDoesNotReachCommandNotifyForChange", IDC_COMPOSE_TEXT, EN_UPDATE, true, {}},
    {"MenuEntryWithTheEditsIdDoesNotReachCommandNotify", IDC_COMPOSE_TEXT, 0, false, {}},
    {"ButtonClickDoesNotReachCommandNotifyForDoubleClick", IDC_DRAG, BN_CLICKED, true, {}},
    {"ButtonDoubleClickReachesCommandNotify", IDC_DRAG, BN_DOUBLECLICKED, true, {"handle double-clicked"}},
};
INSTANTIATE_TEST_SUITE_P(Map, CommandEntries, testing::ValuesIn(commandRows), RowName<CommandRow>);

// The controls' own notifications, as the user's typing and clicking make them.
TEST_F(MessageMapTest, TypingIntoTheEditReachesCommandNotifyOnce)
{
    ::SendMessageA(dialog.GetDlgItem(IDC_COMPOSE_TEXT), WM_CHAR, 'x', 1);
    // The edit control sends EN_CHANGE to its parent while it handles the character, so the record
    // is there when SendMessageA returns and no messages need pumping.
    EXPECT_EQ(dialog.reached, std::vector<std::string>{"text changed"});
    EXPECT_EQ(TextOf(dialog.GetDlgItem(IDC_COMPOSE_TEXT)), "x");
}

TEST_F(MessageMapTest, ClickingAButtonReachesCommandButNotCommandNotifyForAnotherCode)
{
    const HWND send = dialog.GetDlgItem(IDC_COMPOSE_SEND);
    ::EnableWindow(send, TRUE);  // the template has it disabled
    ::SendMessageA(send, BM_CLICK, 0, 0);
    EXPECT_EQ(dialog.reached, std::vector<std::string>{"send"});
    // Without this the "send" of the first click would still stand in the list that the second
    // click is expected to leave empty.
    dialog.reached.clear();
    ::SendMessageA(dialog.GetDlgItem(IDC_DRAG), BM_CLICK, 0, 0);
    EXPECT_EQ(dialog.reached, std::vector<std::string>{});
}

struct NotifyRow {
    const char* name;
    int id;
    UINT code;
    // Chooses between two sets of expectations: the handler's record, header and answer, or an
    // empty record and the default's 0.
    bool reaches;
};

class NotifyEntries : public MessageMapTest, public testing::WithParamInterface<NotifyRow> {};

// What no entry takes goes to the dialog's default processing, which
// answers a WM_NOTIFY with 0.
TEST_P(NotifyEntries, TakeTheirIdAndCodeOnly)
{
    const NotifyRow& row = GetParam();
    // The id is given twice, in the header and in wParam, as a control does it. The structure may
    // live on the stack because SendMessage returns only after the handler has.
    NMHDR header{dialog.GetDlgItem(row.id), static_cast<UINT_PTR>(row.id), row.code};
    const LRESULT result = dialog.SendMessage(WM_NOTIFY, static_cast<WPARAM>(row.id), reinterpret_cast<LPARAM>(&header));
    if (row.reaches) {
        EXPECT_EQ(dialog.reached, std::vector<std::string>{"recipient clicked"});
        EXPECT_EQ(dialog.header, &header);
        EXPECT_EQ(result, MapDlg::notifyAnswer);
    } else {
        EXPECT_EQ(dialog.reached, std::vector<std::string>{});
        EXPECT_EQ(result, 0);
    }
}

const NotifyRow notifyRows[] = {
    {"ItsIdAndCodeReachTheHandler", IDC_COMPOSE_RECIPIENT, NM_CLICK, true},
    {"AnotherCodeGoesToTheDefault", IDC_COMPOSE_RECIPIENT, NM_RCLICK, false},
    {"AnotherIdGoesToTheDefault", IDC_COMPOSE_TEXT, NM_CLICK, false},
};
INSTANTIATE_TEST_SUITE_P(Map, NotifyEntries, testing::ValuesIn(notifyRows), RowName<NotifyRow>);

struct SizeRow {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*act)(HWND window);
    UINT type;
};

class SizeEntry : public MessageMapTest, public testing::WithParamInterface<SizeRow> {};

// The last WM_SIZE of the change carries its kind and the client size the
// window then has.
TEST_P(SizeEntry, CracksTheKindAndTheClientSize)
{
    const SizeRow& row = GetParam();
    row.act(dialog);
    // The list was emptied when the dialog opened, so any entry comes from this row's action.
    // Calling back() on an empty vector is undefined, hence the assertion.
    ASSERT_FALSE(dialog.sizes.empty());
    const MapDlg::SizeSeen seen = dialog.sizes.back();
    RECT client;
    dialog.GetClientRect(&client);
    EXPECT_EQ(seen.type, row.type);
    EXPECT_EQ(seen.width, client.right - client.left);
    EXPECT_EQ(seen.height, client.bottom - client.top);
    ::ShowWindow(dialog, SW_RESTORE);
}

// The sizes given to MoveWindow are those of the whole window with its frame. The test therefore
// measures the client area afterwards and does not compare with 420 by 230 or 131 by 77.
const SizeRow sizeRows[] = {
    {"MoveWindowWide", [](HWND w) { ::MoveWindow(w, 100, 100, 420, 230, TRUE); }, SIZE_RESTORED},
    {"MoveWindowSmall", [](HWND w) { ::MoveWindow(w, 120, 90, 131, 77, TRUE); }, SIZE_RESTORED},
    {"Minimize", [](HWND w) { ::ShowWindow(w, SW_MINIMIZE); }, SIZE_MINIMIZED},
    {"Maximize", [](HWND w) { ::ShowWindow(w, SW_MAXIMIZE); }, SIZE_MAXIMIZED},
};
INSTANTIATE_TEST_SUITE_P(Map, SizeEntry, testing::ValuesIn(sizeRows), RowName<SizeRow>);

TEST_F(MessageMapTest, MessageEntryTakesItsNumberWithBothParametersAndItsResult)
{
    // The lParam needs more than 16 bits, so an entry that passed on only one of its words would
    // fail the check below.
    EXPECT_EQ(dialog.SendMessage(MapDlg::appMessage, 234, 0x12345678), 1234);
    EXPECT_EQ(dialog.reached, std::vector<std::string>{"app message"});
    EXPECT_EQ(dialog.appWParam, 234u);
    EXPECT_EQ(dialog.appLParam, 0x12345678);

    dialog.reached.clear();
    EXPECT_EQ(dialog.SendMessage(MapDlg::appMessage + 1, 234, 0x12345678), 0);
    EXPECT_EQ(dialog.reached, std::vector<std::string>{});
}

// Each timer reaches its own handler; a timer without an entry reaches none.
TEST_F(MessageMapTest, TimerEntriesTakeTheirTimerOnly)
{
    // Sends ids 62, 61 and 63 without any timer running. The order is the reverse of the map's, so
    // the record must follow the messages and not the entries; 63 has no entry and must add
    // nothing.
    for (const UINT_PTR timerId : {MapDlg::secondTimerId, MapDlg::firstTimerId, MapDlg::secondTimerId + 1}) {
        dialog.SendMessage(WM_TIMER, timerId);
    }
    EXPECT_EQ(dialog.reached, (std::vector<std::string>{"second timer", "first timer"}));

    // The second half uses a real timer. Its WM_TIMER comes through the message queue, so the test
    // has to pump, and the list must be empty first or the wait would end at once.
    dialog.reached.clear();
    dialog.SetTimer(MapDlg::firstTimerId, 10);
    EXPECT_TRUE(PumpUntil([&] { return !dialog.reached.empty(); }));
    dialog.KillTimer(MapDlg::firstTimerId);
    // The timer may have fired more than once before it was killed, so only the first record is
    // looked at.
    EXPECT_EQ(dialog.reached.front(), "first timer");
}

}  // namespace

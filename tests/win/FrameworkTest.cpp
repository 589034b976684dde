// The class library under the program's windows: message-map entries, the
// extended combo box with its image list, the up-down control, dialog data
// exchange, window objects deleted by their own handlers, modal runs ended
// from inside other runs, the application object's message boxes and its
// profile in the registry.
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
#include "WinTestSupport.h"
#include "resource.h"

namespace {

// Table rows print as their names in GoogleTest's messages.
template <class Row>
    requires requires(const Row& row) { row.name; }
// GoogleTest finds this through argument-dependent lookup, as the row types live in the same
// unnamed namespace. The constraint limits it to types with a name member, so other values keep
// GoogleTest's own printing.
void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

// Passed to INSTANTIATE_TEST_SUITE_P to end each test's name with the row's name instead of its
// index. GoogleTest therefore needs the names in one table to be unique and made of letters,
// digits and underscores.
template <class Row>
std::string RowName(const testing::TestParamInfo<Row>& info)
{
    return info.param.name;
}

std::string TextOf(HWND window)
{
    return GetWindowTextOf(window).Str();
}

// ===========================================================================
// Message-map entries

// The compose template with a message map of its own: each handler records
// that it was reached, and with what.
class MapDlg : public CDialog {
public:
    // Messages from WM_APP upwards are left to the application, so the system sends nothing with
    // this number. The test also sends the number after it, for which the map has no entry.
    static constexpr UINT appMessage = WM_APP + 7;
    // Differs from the 0 that default processing answers, so a result of 77 can only have come
    // through OnRecipientClick.
    static constexpr LRESULT notifyAnswer = 77;

    MapDlg() : CDialog(IDD_COMPOSE) {}

    bool Open()
    {
        if (!Create(IDD_COMPOSE)) return false;
        ::SetWindowPos(m_hWnd, nullptr, 200, 150, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        ShowWindow(SW_SHOWNA);
        // Creating and showing the window already send messages such as WM_SIZE. Both records are
        // emptied last, so a test sees only what it causes itself.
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
    // Keeps the address and not the contents: the structure belongs to whoever sent the
    // notification, so the pointer is good for comparing but not for reading once the send is
    // over.
    const NMHDR* header = nullptr;
    WPARAM appWParam = 0;
    LPARAM appLParam = 0;

protected:
    // Chains this class's entries to the map of CDialog, which is where a message goes on to when
    // no entry here takes it. The entries are built inside a member function because the handlers
    // they name are private.
    static const MessageMap* ClassMessageMap()
    {
        // The array and the map are both static: GetMessageMap hands out a pointer to the map,
        // which has to stay valid for as long as any window of the class receives messages.
        static constexpr MessageMapEntry entries[] = {
            Map::CommandNotify<&MapDlg::OnTextChange>(IDC_COMPOSE_TEXT, EN_CHANGE),
            Map::CommandNotify<&MapDlg::OnHandleDoubleClick>(IDC_DRAG, BN_DOUBLECLICKED),
            Map::Command<&MapDlg::OnSend>(IDC_COMPOSE_SEND),
            Map::Notify<&MapDlg::OnRecipientClick>(IDC_COMPOSE_RECIPIENT, NM_CLICK),
            Map::Size<&MapDlg::OnSize>(),
            Map::Message<&MapDlg::OnAppMessage>(appMessage),
        };
        static const MessageMap map{CDialog::ClassMessageMap(), entries};
        return &map;
    }
    // Virtual, so that dispatch starts at the table of the object's own class. Without this
    // override the window would be served by the base class's map and no handler here would be
    // reached.
    const MessageMap* GetMessageMap() const override { return ClassMessageMap(); }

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
    // The result depends on wParam, so the sender can tell that the handler saw the value and that
    // its own return value came back: 234 gives 1234.
    LRESULT OnAppMessage(WPARAM wParam, LPARAM lParam)
    {
        reached.push_back("app message");
        appWParam = wParam;
        appLParam = lParam;
        return static_cast<LRESULT>(wParam + 1000);
    }
};

class MessageMapTest : public testing::Test {
protected:
    // Each test gets a new dialog with empty records. If opening fails, the fatal assertion makes
    // GoogleTest skip the test body, so the tests need not check the window again.
    void SetUp() override { ASSERT_TRUE(dialog.Open()); }
    MapDlg dialog;
};

// A WM_COMMAND as a menu (code 0), an accelerator (code 1) or a control
// (its notification code and its handle) sends it.
struct CommandRow {
    const char* name;
    int id;
    // Travels in the high half of wParam, with the id in the low half. Menus and accelerators use
    // 0 and 1 there, while a control puts its notification code in the same place.
    WORD code;
    // Decides whether lParam carries the control's handle or null, which is what tells a control's
    // notification from a menu or accelerator command with the same id.
    bool fromControl;
    std::vector<std::string> reached;
};

// Takes WithParamInterface and not TestWithParam, because the fixture already derives from
// testing::Test and a second Test base would make the class ambiguous.
class CommandEntries : public MessageMapTest, public testing::WithParamInterface<CommandRow> {};

TEST_P(CommandEntries, TakeTheirIdAndCodeOnly)
{
    const CommandRow& row = GetParam();
    const HWND control = row.fromControl ? dialog.GetDlgItem(row.id) : nullptr;
    // A control missing from the template would give a null handle and quietly turn the row into a
    // menu command, so the test stops here in that case.
    ASSERT_TRUE(!row.fromControl || control != nullptr);
    dialog.SendMessage(WM_COMMAND, MAKEWPARAM(row.id, row.code), reinterpret_cast<LPARAM>(control));
    EXPECT_EQ(dialog.reached, row.reached);
}

// BN_CLICKED is 0, the same code a menu sends, so a Command entry takes both. BN_SETFOCUS and
// BN_DOUBLECLICKED have other codes and pass it by. A CommandNotify entry for EN_CHANGE takes that
// code alone, so code 0 with the edit's id reaches nothing.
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
    // One typed character makes an edit send both EN_UPDATE and EN_CHANGE. Comparing with a list
    // of exactly one element shows that only the second was taken, and only once.
    EXPECT_EQ(dialog.reached, std::vector<std::string>{"text changed"});
    EXPECT_EQ(TextOf(dialog.GetDlgItem(IDC_COMPOSE_TEXT)), "x");
}

TEST_F(MessageMapTest, ClickingAButtonReachesCommandButNotCommandNotifyForAnotherCode)
{
    const HWND send = dialog.GetDlgItem(IDC_COMPOSE_SEND);
    ::EnableWindow(send, TRUE);  // the template has it disabled
    ::SendMessageA(send, BM_CLICK, 0, 0);
    EXPECT_EQ(dialog.reached, std::vector<std::string>{"send"});
    // Emptied between the two clicks, or the "send" of the first would hide whether the drag
    // button's click reached anything. That click carries BN_CLICKED, while its entry waits for
    // BN_DOUBLECLICKED.
    dialog.reached.clear();
    ::SendMessageA(dialog.GetDlgItem(IDC_DRAG), BM_CLICK, 0, 0);
    EXPECT_EQ(dialog.reached, std::vector<std::string>{});
}

struct NotifyRow {
    const char* name;
    int id;
    // A full UINT, unlike the WORD of a WM_COMMAND code: the NM_ codes count down from zero as
    // unsigned numbers and would lose their upper half in sixteen bits.
    UINT code;
    bool reaches;
};

class NotifyEntries : public MessageMapTest, public testing::WithParamInterface<NotifyRow> {};

// What no entry takes goes to the dialog's default processing, which
// answers a WM_NOTIFY with 0.
TEST_P(NotifyEntries, TakeTheirIdAndCodeOnly)
{
    const NotifyRow& row = GetParam();
    // Built by hand with the sender's handle, id and code, as a common control would fill it in.
    // It lives on the stack, which is enough because SendMessage returns only after the handling
    // is done.
    NMHDR header{dialog.GetDlgItem(row.id), static_cast<UINT_PTR>(row.id), row.code};
    const LRESULT result = dialog.SendMessage(WM_NOTIFY, static_cast<WPARAM>(row.id), reinterpret_cast<LPARAM>(&header));
    if (row.reaches) {
        EXPECT_EQ(dialog.reached, std::vector<std::string>{"recipient clicked"});
        // The same address, not just equal contents: a handler casts the header to the larger
        // structure of its notification, and that works only if it is given the sender's own.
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
    // A plain function pointer, which the captureless lambdas of the table convert to. Each is
    // given the window alone and has to do the whole change before it returns.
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
    // One change can send more than one WM_SIZE, so the test asks only that there is at least one
    // and then looks at the last. On an empty vector back() would be undefined.
    ASSERT_FALSE(dialog.sizes.empty());
    const MapDlg::SizeSeen seen = dialog.sizes.back();
    RECT client;
    // Read after the change but before the window is restored at the end, so that it describes the
    // same state as the last message.
    dialog.GetClientRect(&client);
    EXPECT_EQ(seen.type, row.type);
    EXPECT_EQ(seen.width, client.right - client.left);
    EXPECT_EQ(seen.height, client.bottom - client.top);
    ::ShowWindow(dialog, SW_RESTORE);
}

// MoveWindow takes the outer size, for instance 420 by 230, while WM_SIZE carries the client area.
// That is why the test compares with GetClientRect and not with the numbers given here.
const SizeRow sizeRows[] = {
    {"MoveWindowWide", [](HWND w) { ::MoveWindow(w, 100, 100, 420, 230, TRUE); }, SIZE_RESTORED},
    {"MoveWindowSmall", [](HWND w) { ::MoveWindow(w, 120, 90, 131, 77, TRUE); }, SIZE_RESTORED},
    {"Minimize", [](HWND w) { ::ShowWindow(w, SW_MINIMIZE); }, SIZE_MINIMIZED},
    {"Maximize", [](HWND w) { ::ShowWindow(w, SW_MAXIMIZE); }, SIZE_MAXIMIZED},
};
INSTANTIATE_TEST_SUITE_P(Map, SizeEntry, testing::ValuesIn(sizeRows), RowName<SizeRow>);

TEST_F(MessageMapTest, MessageEntryTakesItsNumberWithBothParametersAndItsResult)
{
    EXPECT_EQ(dialog.SendMessage(MapDlg::appMessage, 234, 0x12345678), 1234);
    EXPECT_EQ(dialog.reached, std::vector<std::string>{"app message"});
    EXPECT_EQ(dialog.appWParam, 234u);
    EXPECT_EQ(dialog.appLParam, 0x12345678);

    dialog.reached.clear();
    // The number next to the entry's own matches nothing, so the answer is the default 0 and no
    // handler runs. The same parameters are sent, which leaves the number as the only difference.
    EXPECT_EQ(dialog.SendMessage(MapDlg::appMessage + 1, 234, 0x12345678), 0);
    EXPECT_EQ(dialog.reached, std::vector<std::string>{});
}

// ===========================================================================
// CComboBoxEx and CImageList

HICON LoadStatusIcon(int index)
{
    // Needs the status icons' resource ids to follow one another from IDI_STATUS0. The icon is
    // loaded without LR_SHARED, so the caller owns it and has to destroy it.
    return static_cast<HICON>(::LoadImageA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(IDI_STATUS0 + index), IMAGE_ICON,
                                           16, 16, LR_DEFAULTCOLOR));
}

// Fills `list` with the three status icons; false when one fails.
bool FillWithStatusIcons(CImageList& list)
{
    // Room for three images at the start, growing by one. Called on an object that already holds a
    // list, Create replaces that list, so filling twice ends with three images and not six.
    if (!list.Create(16, 16, ILC_COLOR32 | ILC_MASK, 3, 1)) return false;
    for (int i = 0; i < 3; ++i) {
        const HICON icon = LoadStatusIcon(i);
        const int index = list.Add(icon);
        ::DestroyIcon(icon);
        // Images are numbered from 0 in the order they are added, and the combo box entries refer
        // to them by that number. The icon has already been destroyed here, so an early return
        // leaks nothing.
        if (index != i) return false;
    }
    return true;
}

class RecipientDlg : public CDialog {
public:
    RecipientDlg() : CDialog(IDD_COMPOSE) {}
    CComboBoxEx recipients;

protected:
    // Binds the combo box that the template made to the member object. This happens during Create,
    // so recipients is usable as soon as the dialog exists.
    void DoDataExchange(CDataExchange* dx) override { DDX_Control(dx, IDC_COMPOSE_RECIPIENT, recipients); }
};

class ComboBoxExTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dialog.Create(IDD_COMPOSE));
        // Shows that the exchange has bound the object, and the next line that it was to the right
        // control; the tests that follow work through combo alone.
        ASSERT_NE(combo.m_hWnd, nullptr);
        ASSERT_EQ(combo.m_hWnd, dialog.GetDlgItem(IDC_COMPOSE_RECIPIENT));
    }

    // Collects the texts by position, so comparing the result with a list checks the order of the
    // entries as well as their contents.
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (int i = 0; i < combo.GetCount(); ++i) texts.push_back(combo.GetItemText(i).Str());
        return texts;
    }
    // Asks the control itself. The mask requests only the selected image, so the other fields of
    // the item are left alone; a position without an entry makes the message fail and gives -1.
    int SelectedImageOf(int position) const
    {
        COMBOBOXEXITEMA item{};
        item.mask = CBEIF_SELECTEDIMAGE;
        item.iItem = position;
        return ::SendMessageA(combo, CBEM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item)) ? item.iSelectedImage : -1;
    }

    // The lists outlive the dialog that shows them.
    CImageList firstImages;
    CImageList secondImages;
    RecipientDlg dialog;
    // A second name for the dialog's member. It has to stay declared after dialog, which it refers
    // into.
    CComboBoxEx& combo = dialog.recipients;
};

TEST_F(ComboBoxExTest, InsertItemKeepsTheGivenPositionsDespiteSorting)
{
    // Makes sure that the template really asks for sorting; without CBS_SORT the order checked
    // below would prove nothing.
    ASSERT_NE(::GetWindowLongA(dialog.GetDlgItem(IDC_COMPOSE_RECIPIENT), GWL_STYLE) & CBS_SORT, 0);
    EXPECT_EQ(combo.GetCount(), 0);
    // Entries go in at the given place and push later ones down. After zulu at 0 and alpha at 1,
    // mike at 1 moves alpha to 2, and -1 appends bravo at 3. The last two arguments are the normal
    // and the selected image.
    EXPECT_EQ(combo.InsertItem(0, "zulu", 0, 1), 0);
    EXPECT_EQ(combo.InsertItem(1, "alpha", 1, 2), 1);
    EXPECT_EQ(combo.InsertItem(1, "mike", 2, 0), 1);
    EXPECT_EQ(combo.InsertItem(-1, "bravo", 1, 1), 3);
    EXPECT_EQ(combo.GetCount(), 4);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"zulu", "mike", "alpha", "bravo"}));
    const std::vector<int> images{combo.GetItemImage(0), combo.GetItemImage(1), combo.GetItemImage(2),
                                  combo.GetItemImage(3)};
    EXPECT_EQ(images, (std::vector<int>{0, 2, 1, 1}));
    const std::vector<int> selectedImages{SelectedImageOf(0), SelectedImageOf(1), SelectedImageOf(2),
                                          SelectedImageOf(3)};
    // Follows the entries through the moves: zulu was given 1, mike 0, alpha 2 and bravo 1, so an
    // image that stayed at its old position would show up here.
    EXPECT_EQ(selectedImages, (std::vector<int>{1, 0, 2, 1}));
    // Positions without an entry.
    EXPECT_EQ(combo.GetItemText(4), "");
    EXPECT_EQ(combo.GetItemImage(4), -1);

    combo.ResetContent();
    EXPECT_EQ(combo.GetCount(), 0);
}

TEST_F(ComboBoxExTest, GetCurSelIsMinusOneUntilSetCurSelChoosesAnEntry)
{
    EXPECT_EQ(combo.GetCurSel(), CB_ERR);
    for (const char* name : {"carol", "alice", "bob"}) combo.InsertItem(-1, name, 0, 0);
    // Adding entries selects none of them, so a caller that wants a first choice has to make it
    // with SetCurSel.
    EXPECT_EQ(combo.GetCurSel(), -1);
    EXPECT_EQ(combo.SetCurSel(2), 2);
    EXPECT_EQ(combo.GetCurSel(), 2);
    EXPECT_EQ(combo.GetItemText(combo.GetCurSel()), "bob");
    EXPECT_EQ(combo.SetCurSel(0), 0);
    EXPECT_EQ(combo.GetCurSel(), 0);
    // Here CB_ERR is no sign of failure: clearing the selection with -1 returns the same -1 that
    // an invalid position would. The GetCurSel after it shows that the selection is really gone.
    EXPECT_EQ(combo.SetCurSel(-1), CB_ERR);
    EXPECT_EQ(combo.GetCurSel(), -1);
}

// The parameter is the length of the middle entry's text in characters, not counting the
// terminating null.
class LongItemText : public ComboBoxExTest, public testing::WithParamInterface<size_t> {};

// The text comes back whole, however long, and the entries around it keep theirs.
TEST_P(LongItemText, ComesBackWhole)
{
    std::string text(GetParam(), '\0');
    // Runs through the alphabet again and again, so a lost, repeated or shifted piece changes the
    // text. The character at 25 is z and the one at 26 is a again.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    combo.InsertItem(-1, "before", 0, 0);
    ASSERT_EQ(combo.InsertItem(-1, text.c_str(), 1, 1), 1);
    combo.InsertItem(-1, "after", 2, 2);
    EXPECT_EQ(combo.GetItemText(1).Str(), text);
    EXPECT_EQ(combo.GetItemText(0), "before");
    EXPECT_EQ(combo.GetItemText(2), "after");
}

// The lengths sit on both sides of 256 and 1024, where a fixed buffer with or without room for the
// terminating null would cut the text; 5000 is far beyond both.
INSTANTIATE_TEST_SUITE_P(Lengths, LongItemText, testing::Values(1, 255, 256, 257, 300, 1023, 1024, 5000),
                         [](const testing::TestParamInfo<size_t>& info) {
                             return "Length" + std::to_string(info.param);
                         });

TEST_F(ComboBoxExTest, SetImageListHandsBackTheListItReplacesAndLeavesItToTheCaller)
{
    ASSERT_TRUE(FillWithStatusIcons(firstImages));
    ASSERT_TRUE(FillWithStatusIcons(secondImages));
    // No list was set before, so null comes back; it does not mean that the call failed. The
    // second call returns the handle of the first list.
    EXPECT_EQ(combo.SetImageList(firstImages), nullptr);
    EXPECT_EQ(combo.SetImageList(secondImages), firstImages.GetSafeHandle());
    // Reads the list back from the control with its own message, to show that the new one is in
    // use and was not merely recorded by the wrapper.
    EXPECT_EQ(reinterpret_cast<HIMAGELIST>(combo.SendMessage(CBEM_GETIMAGELIST)), secondImages.GetSafeHandle());
    // The replaced list is still the caller's, whole.
    EXPECT_EQ(::ImageList_GetImageCount(firstImages.GetSafeHandle()), 3);
    EXPECT_EQ(combo.InsertItem(0, "alice", 2, 2), 0);
    EXPECT_EQ(combo.GetItemImage(0), 2);
}

TEST(ImageList, CreateAndAddCountTheStatusIcons)
{
    CImageList list;
    EXPECT_EQ(list.GetSafeHandle(), nullptr);
    EXPECT_EQ(list.GetImageCount(), 0);
    const HICON icon = LoadStatusIcon(0);
    ASSERT_NE(icon, nullptr);
    // Before Create the object has a null handle, counts 0 images and answers an Add with -1, the
    // same value that reports a failed Add.
    EXPECT_EQ(list.Add(icon), -1);  // nothing to add to yet

    ASSERT_TRUE(list.Create(16, 16, ILC_COLOR32 | ILC_MASK, 3, 1));
    EXPECT_NE(list.GetSafeHandle(), nullptr);
    EXPECT_EQ(list.GetImageCount(), 0);
    EXPECT_EQ(list.Add(icon), 0);
    ::DestroyIcon(icon);  // the list keeps a copy
    for (int i = 1; i < 3; ++i) {
        const HICON next = LoadStatusIcon(i);
        EXPECT_EQ(list.Add(next), i);
        ::DestroyIcon(next);
    }
    EXPECT_EQ(list.GetImageCount(), 3);
    EXPECT_EQ(::ImageList_GetImageCount(list.GetSafeHandle()), 3);
    IMAGEINFO info{};
    // Index 2 is the last of the three images. Asking for its rectangle shows that it exists in
    // the list itself and has the width given to Create.
    ASSERT_TRUE(::ImageList_GetImageInfo(list.GetSafeHandle(), 2, &info));
    EXPECT_EQ(info.rcImage.right - info.rcImage.left, 16);
}

// The list's bitmaps are the handle's resources: when they are gone, so is
// the list. Making a new list in the same object lets the old one go too.
TEST(ImageList, IsDestroyedWithTheObjectAndWhenMadeAgain)
{
    // Returns the handles of the bitmaps in which the list keeps its images and masks. They belong
    // to the list and must not be deleted by the caller; the test only asks later whether they
    // still exist.
    const auto bitmapsOf = [](HIMAGELIST list) {
        IMAGEINFO info{};
        ::ImageList_GetImageInfo(list, 0, &info);
        return std::pair{info.hbmImage, info.hbmMask};
    };
    // Both pairs live outside the block, because the last checks need the handle values after the
    // list object has been destroyed.
    std::pair<HBITMAP, HBITMAP> replaced{};
    std::pair<HBITMAP, HBITMAP> last{};
    {
        CImageList list;
        ASSERT_TRUE(FillWithStatusIcons(list));
        replaced = bitmapsOf(list.GetSafeHandle());
        // GetObjectType gives OBJ_BITMAP for a live bitmap and 0 for a handle that no longer names
        // an object. Checking the live case first gives the later zeros their meaning.
        ASSERT_EQ(::GetObjectType(replaced.first), static_cast<DWORD>(OBJ_BITMAP));
        ASSERT_EQ(::GetObjectType(replaced.second), static_cast<DWORD>(OBJ_BITMAP));

        ASSERT_TRUE(FillWithStatusIcons(list));
        EXPECT_EQ(list.GetImageCount(), 3);
        // The first list's bitmaps are gone while the object still lives, so it was making the
        // second list that released them and not the destructor.
        EXPECT_EQ(::GetObjectType(replaced.first), 0u);
        EXPECT_EQ(::GetObjectType(replaced.second), 0u);
        last = bitmapsOf(list.GetSafeHandle());
        ASSERT_EQ(::GetObjectType(last.first), static_cast<DWORD>(OBJ_BITMAP));
    }
    EXPECT_EQ(::GetObjectType(last.first), 0u);
    EXPECT_EQ(::GetObjectType(last.second), 0u);
}

// ===========================================================================
// CSpinButtonCtrl

// The port field of the configuration, made on a dialog of its own: an edit
// and its up-down control, which shows its position in the edit, steps with
// the arrow keys and tells the dialog of every step (UDN_DELTAPOS).
class SpinDlg : public CDialog {
public:
    static constexpr int portEdit = IDC_CONFIG_PORT;
    static constexpr int portSpin = IDC_CONFIG_PORTSPIN;

    SpinDlg() : CDialog(IDD_INFO) {}
    bool Open()
    {
        if (!Create(IDD_INFO)) return false;
        ::SetWindowPos(m_hWnd, nullptr, 250, 180, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        ShowWindow(SW_SHOWNA);
        // Creating the window is not enough: the result is true only if the exchange has also
        // bound spin to the up-down control.
        return spin.m_hWnd != nullptr;
    }

    CSpinButtonCtrl spin;
    std::vector<int> deltas;

protected:
    BOOL OnInitDialog() override
    {
        // The edit is made first because the up-down control needs it as its buddy, and both are
        // made before the base call, whose exchange looks for portSpin.
        const HWND edit = ::CreateWindowExA(WS_EX_CLIENTEDGE, "Edit", "", ES_NUMBER | WS_CHILD | WS_VISIBLE, 10, 10, 80,
                                            22, m_hWnd, reinterpret_cast<HMENU>(portEdit), AfxGetInstanceHandle(),
                                            nullptr);
        // The zero size is no mistake: UDS_ALIGNRIGHT places the control against its buddy when
        // UDM_SETBUDDY sets one. UDS_NOTHOUSANDS keeps 40000 from being shown with a separator,
        // and UDS_SETBUDDYINT writes the position into the edit.
        const HWND updown = ::CreateWindowExA(
            0, UPDOWN_CLASSA, "", UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS | WS_CHILD | WS_VISIBLE,
            0, 0, 0, 0, m_hWnd, reinterpret_cast<HMENU>(portSpin), AfxGetInstanceHandle(), nullptr);
        ::SendMessageA(updown, UDM_SETBUDDY, reinterpret_cast<WPARAM>(edit), 0);
        return CDialog::OnInitDialog();
    }
    void DoDataExchange(CDataExchange* dx) override { DDX_Control(dx, portSpin, spin); }

    static const MessageMap* ClassMessageMap()
    {
        static constexpr MessageMapEntry entries[] = {
            Map::Notify<&SpinDlg::OnDeltaPos>(portSpin, UDN_DELTAPOS),
        };
        static const MessageMap map{CDialog::ClassMessageMap(), entries};
        return &map;
    }
    const MessageMap* GetMessageMap() const override { return ClassMessageMap(); }

private:
    LRESULT OnDeltaPos(NMHDR* header)
    {
        // NMUPDOWN begins with the NMHDR, so the cast is valid for this notification. The entry in
        // the map takes only UDN_DELTAPOS from portSpin, so no other structure arrives here.
        deltas.push_back(reinterpret_cast<NMUPDOWN*>(header)->iDelta);
        return 0;  // the step may go ahead
    }
};

class SpinButtonTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dialog.Open());
        // The lower limit is given first and is the smaller one, so the up arrow raises the
        // position. It can be set only now that the control exists.
        dialog.spin.SetRange32(1, 65535);
    }
    std::string BuddyText() const { return TextOf(dialog.GetDlgItem(SpinDlg::portEdit)); }

    SpinDlg dialog;
};

TEST_F(SpinButtonTest, SetRange32HoldsAPortRangeBeyondSixteenBits)
{
    int lower = 0;
    int upper = 0;
    dialog.spin.GetRange32(lower, upper);
    EXPECT_EQ(lower, 1);
    EXPECT_EQ(upper, 65535);

    // 40000 and 65535 lie above 32767, the largest signed 16-bit number, so a position cut to
    // sixteen bits would come back negative or be refused.
    dialog.spin.SetPos32(40000);
    EXPECT_EQ(dialog.spin.GetPos32(), 40000);
    EXPECT_EQ(BuddyText(), "40000");
    EXPECT_EQ(dialog.spin.SetPos32(65535), 40000);  // hands back the position it replaces
    EXPECT_EQ(dialog.spin.GetPos32(), 65535);
    EXPECT_EQ(BuddyText(), "65535");
}

struct StepRow {
    const char* name;
    int start;
    // Makes one step in the row's own way, by key or by mouse, and has to finish it before
    // returning, since the position is read straight afterwards.
    void (*act)(SpinDlg& dialog);
    int end;
};

// The keys go to the edit and not to the up-down control: UDS_ARROWKEYS makes the control act on
// arrow keys its buddy receives. The release sets bits 30 and 31 of lParam, as a real key-up does.
void PressOnBuddy(SpinDlg& dialog, WPARAM key)
{
    const HWND buddy = dialog.GetDlgItem(SpinDlg::portEdit);
    ::SendMessageA(buddy, WM_KEYDOWN, key, 1);
    ::SendMessageA(buddy, WM_KEYUP, key, 0xC0000001);
}

// The up arrow fills the upper half of the control and the down arrow the lower, so the click aims
// at a quarter or three quarters of the height: 5 or 15 for a height of 20. The release follows at
// once, before holding the button could repeat the step.
void ClickArrow(SpinDlg& dialog, bool up)
{
    RECT client;
    dialog.spin.GetClientRect(&client);
    const int x = client.right / 2;
    const int y = up ? client.bottom / 4 : client.bottom * 3 / 4;
    dialog.spin.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    dialog.spin.SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(x, y));
}

class SpinSteps : public SpinButtonTest, public testing::WithParamInterface<StepRow> {};

TEST_P(SpinSteps, MoveByOneWithinTheRange)
{
    const StepRow& row = GetParam();
    dialog.spin.SetPos32(row.start);
    // Drops whatever was reported while opening and setting the start, so that only the step
    // itself is compared.
    dialog.deltas.clear();
    row.act(dialog);
    EXPECT_EQ(dialog.spin.GetPos32(), row.end);
    EXPECT_EQ(BuddyText(), std::to_string(row.end));
    // At either end of the range the position stays, and whether the control still announces the
    // attempt is left open. Otherwise exactly one announcement must carry the difference, as with
    // 259 - 258 = 1.
    if (row.end != row.start) {
        EXPECT_EQ(dialog.deltas, std::vector<int>{row.end - row.start});
    }
}

const StepRow stepRows[] = {
    {"UpKeyOnTheBuddy", 258, [](SpinDlg& d) { PressOnBuddy(d, VK_UP); }, 259},
    {"DownKeyOnTheBuddy", 258, [](SpinDlg& d) { PressOnBuddy(d, VK_DOWN); }, 257},
    {"ClickOnTheUpArrow", 258, [](SpinDlg& d) { ClickArrow(d, true); }, 259},
    {"ClickOnTheDownArrow", 258, [](SpinDlg& d) { ClickArrow(d, false); }, 257},
    {"UpKeyAtTheTopStays", 65535, [](SpinDlg& d) { PressOnBuddy(d, VK_UP); }, 65535},
    {"DownKeyAtTheBottomStays", 1, [](SpinDlg& d) { PressOnBuddy(d, VK_DOWN); }, 1},
};
INSTANTIATE_TEST_SUITE_P(Spin, SpinSteps, testing::ValuesIn(stepRows), RowName<StepRow>);

// ===========================================================================
// Data exchange

// The information template's two edits and a three-state check box made
// beside them, exchanged by whatever the test gives. The dialog stays
// hidden, so that a message box answerer sees only the message boxes.
class FieldsDlg : public CDialog {
public:
    static constexpr int firstField = IDC_INFO_SENDER;
    static constexpr int secondField = IDC_INFO_RECEIVED;
    static constexpr int checkBox = 1090;

    FieldsDlg() : CDialog(IDD_INFO) {}
    // Takes the function by value and moves it into the member. What it captures by reference has
    // to outlive the dialog, because every later UpdateData calls it again.
    explicit FieldsDlg(std::function<void(CDataExchange*)> exchangeFields)
        : CDialog(IDD_INFO), exchange(std::move(exchangeFields))
    {
    }

    // Leaves the window hidden. A test that needs boxes recorded during the first fill has to make
    // its answerer before calling this.
    bool Open() { return Create(IDD_INFO) != FALSE; }
    void Type(int field, const char* text) { ::SetDlgItemTextA(m_hWnd, field, text); }
    std::string Shown(int field) const { return TextOf(GetDlgItem(field)); }

    std::function<void(CDataExchange*)> exchange;

protected:
    BOOL OnInitDialog() override
    {
        ::CreateWindowExA(0, "Button", "Pop up", BS_AUTO3STATE | WS_CHILD | WS_VISIBLE | WS_TABSTOP, 6, 60, 100, 16,
                          m_hWnd, reinterpret_cast<HMENU>(checkBox), AfxGetInstanceHandle(), nullptr);
        // Runs after the check box has been made, since the first exchange takes place inside this
        // call and may name checkBox.
        return CDialog::OnInitDialog();
    }
    void DoDataExchange(CDataExchange* dx) override
    {
        // The check lets a dialog without a function open and exchange nothing, where calling an
        // empty std::function would throw.
        if (exchange) exchange(dx);
    }
};

struct UnsignedRow {
    const char* name;
    const char* typed;
    bool reads;
    unsigned long value;
};

class UnsignedField : public testing::TestWithParam<UnsignedRow> {};

// A text that reads is stored; one that does not is refused with the
// framework's message, the field keeps its value and the exchanges after
// it do nothing.
TEST_P(UnsignedField, StoresWhatReadsAndRefusesTheRest)
{
    const UnsignedRow& row = GetParam();
    // Neither starting value appears among the rows, so finding 777 or 555 afterwards means that
    // nothing was stored.
    unsigned long first = 777;
    unsigned long second = 555;
    FieldsDlg dialog([&](CDataExchange* dx) {
        DDX_Text(dx, FieldsDlg::firstField, first);
        DDX_Text(dx, FieldsDlg::secondField, second);
    });
    ASSERT_TRUE(dialog.Open());
    EXPECT_EQ(dialog.Shown(FieldsDlg::firstField), "777");
    dialog.Type(FieldsDlg::firstField, row.typed);
    dialog.Type(FieldsDlg::secondField, "9");

    MessageBoxAnswerer answerer;
    const BOOL stored = dialog.UpdateData(TRUE);
    if (row.reads) {
        EXPECT_TRUE(stored);
        EXPECT_EQ(first, row.value);
        EXPECT_EQ(second, 9u);
        EXPECT_EQ(answerer.texts, std::vector<std::string>{});
    } else {
        EXPECT_FALSE(stored);
        EXPECT_EQ(first, 777u);
        // The second edit holds a readable 9, but its exchange comes after the refused one. A
        // store therefore takes the fields up to the first failure, and the order of the DDX calls
        // decides which ones those are.
        EXPECT_EQ(second, 555u);
        EXPECT_EQ(answerer.texts, std::vector<std::string>{ddxUnsignedFailureText});
    }
}

// BlanksAround shows that spaces around the digits are ignored, while TrailingLetter shows that a
// number followed by anything else is refused as a whole and not read up to the letter. An empty
// edit is a refusal too, not a zero.
const UnsignedRow unsignedRows[] = {
    {"Digits", "258", true, 258},
    {"BlanksAround", " 42 ", true, 42},
    {"Zero", "0", true, 0},
    {"Largest", "4294967295", true, 4294967295ul},
    {"Empty", "", false, 0},
    {"TrailingLetter", "12a", false, 0},
    {"Negative", "-1", false, 0},
    {"BeyondThirtyTwoBits", "4294967296", false, 0},
};
INSTANTIATE_TEST_SUITE_P(DataExchange, UnsignedField, testing::ValuesIn(unsignedRows), RowName<UnsignedRow>);

TEST(DataExchange, UnsignedFieldShowsItsValueInDigits)
{
    for (const unsigned long value : {0ul, 258ul, 4294967295ul}) {
        SCOPED_TRACE(value);
        unsigned long field = value;
        FieldsDlg dialog([&](CDataExchange* dx) { DDX_Text(dx, FieldsDlg::firstField, field); });
        ASSERT_TRUE(dialog.Open());
        EXPECT_EQ(dialog.Shown(FieldsDlg::firstField), std::to_string(value));
    }
}

TEST(DataExchange, CheckBoxBothWays)
{
    int value = 0;
    FieldsDlg dialog([&](CDataExchange* dx) { DDX_Check(dx, FieldsDlg::checkBox, value); });
    ASSERT_TRUE(dialog.Open());
    const HWND box = dialog.GetDlgItem(FieldsDlg::checkBox);
    ASSERT_NE(box, nullptr);

    // Any value other than 0 is expected to check the box, as the 5 shows. Unchecking stands
    // between the two, so the last row has a change to make.
    const struct {
        int value;
        LRESULT state;
    } fills[] = {{1, BST_CHECKED}, {0, BST_UNCHECKED}, {5, BST_CHECKED}};
    for (const auto& fill : fills) {
        SCOPED_TRACE(testing::Message() << "filled from " << fill.value);
        value = fill.value;
        EXPECT_TRUE(dialog.UpdateData(FALSE));
        EXPECT_EQ(::SendMessageA(box, BM_GETCHECK, 0, 0), fill.state);
    }

    const struct {
        WPARAM state;
        int value;
    } stores[] = {{BST_CHECKED, 1}, {BST_UNCHECKED, 0}, {BST_INDETERMINATE, 1}};
    for (const auto& store : stores) {
        SCOPED_TRACE(testing::Message() << "stored from state " << store.state);
        ::SendMessageA(box, BM_SETCHECK, store.state, 0);
        // Set anew for every state, so that a result left from the row before cannot pass for a
        // store. The indeterminate box gives 1, the same as a checked one.
        value = 42;
        EXPECT_TRUE(dialog.UpdateData(TRUE));
        EXPECT_EQ(value, store.value);
    }
}

TEST(DataExchange, MaxCharsLimitsTheEditWhenFillingAndRefusesALongerTextWhenStoring)
{
    CString text = "abc";
    unsigned long after = 555;
    FieldsDlg dialog([&](CDataExchange* dx) {
        DDX_Text(dx, FieldsDlg::secondField, text);
        // Does two different jobs: while filling it sets the edit's own limit, read back below
        // with EM_GETLIMITTEXT, and while storing it checks the text just stored. Its place after
        // the DDX_Text of the same field matters for the second.
        DDV_MaxChars(dx, text, 5);
        DDX_Text(dx, FieldsDlg::firstField, after);
    });
    ASSERT_TRUE(dialog.Open());
    EXPECT_EQ(dialog.Shown(FieldsDlg::secondField), "abc");
    EXPECT_EQ(::SendMessageA(dialog.GetDlgItem(FieldsDlg::secondField), EM_GETLIMITTEXT, 0, 0), 5);

    MessageBoxAnswerer answerer;
    dialog.Type(FieldsDlg::secondField, "12345");
    dialog.Type(FieldsDlg::firstField, "6");
    EXPECT_TRUE(dialog.UpdateData(TRUE));
    EXPECT_EQ(text, "12345");
    EXPECT_EQ(after, 6u);
    EXPECT_EQ(answerer.texts, std::vector<std::string>{});

    dialog.Type(FieldsDlg::secondField, "123456");  // text set by the program is not limited
    ASSERT_EQ(dialog.Shown(FieldsDlg::secondField), "123456");
    dialog.Type(FieldsDlg::firstField, "7");
    EXPECT_FALSE(dialog.UpdateData(TRUE));
    // Still the 6 of the accepted store. Six characters against a limit of five end the exchange
    // before the 7 in the other edit is read.
    EXPECT_EQ(after, 6u);
    EXPECT_EQ(answerer.texts, std::vector<std::string>{"Please enter no more than 5 characters."});
}

struct RangeRow {
    const char* name;
    const char* typed;
    bool inRange;
};

class RangeField : public testing::TestWithParam<RangeRow> {};

TEST_P(RangeField, RefusesANumberOutsideTheRange)
{
    const RangeRow& row = GetParam();
    unsigned long port = 80;
    FieldsDlg dialog([&](CDataExchange* dx) {
        DDX_Text(dx, FieldsDlg::firstField, port);
        // The check looks at port, so the DDX_Text before it must already have stored the typed
        // number. The bounds also appear in the message the user gets.
        DDV_MinMaxULong(dx, port, 1, 65535);
    });
    MessageBoxAnswerer answerer;
    ASSERT_TRUE(dialog.Open());  // filling checks nothing
    dialog.Type(FieldsDlg::firstField, row.typed);
    EXPECT_EQ(dialog.UpdateData(TRUE) != FALSE, row.inRange);
    if (row.inRange) {
        EXPECT_EQ(answerer.texts, std::vector<std::string>{});
    } else {
        EXPECT_EQ(answerer.texts, std::vector<std::string>{"Please enter a number from 1 to 65535."});
    }
}

// One value on each side of both bounds. All four are readable numbers, so only the range can
// decide the outcome.
const RangeRow rangeRows[] = {
    {"BelowTheRange", "0", false},
    {"Lowest", "1", true},
    {"Highest", "65535", true},
    {"AboveTheRange", "65536", false},
};
INSTANTIATE_TEST_SUITE_P(DataExchange, RangeField, testing::ValuesIn(rangeRows), RowName<RangeRow>);

// A control id the template does not have binds nothing and leaves nothing
// under the null handle; a present one is bound once.
TEST(DataExchange, ControlOfAMissingIdBindsNothing)
{
    // Declared outside the dialog's block, so present can be examined after its control has been
    // destroyed along with the dialog.
    CWnd missing;
    CWnd present;
    {
        FieldsDlg dialog([&](CDataExchange* dx) {
            DDX_Control(dx, 4242, missing);
            DDX_Control(dx, FieldsDlg::secondField, present);
        });
        ASSERT_TRUE(dialog.Open());
        EXPECT_EQ(missing.m_hWnd, nullptr);
        EXPECT_EQ(CWnd::FromHandlePermanent(nullptr), nullptr);
        EXPECT_EQ(present.m_hWnd, dialog.GetDlgItem(FieldsDlg::secondField));
        EXPECT_EQ(CWnd::FromHandlePermanent(present.m_hWnd), &present);

        // A store and a fill repeat both bindings. The checks before and after are the same,
        // because running the exchange again may change neither object.
        EXPECT_TRUE(dialog.UpdateData(TRUE));
        EXPECT_TRUE(dialog.UpdateData(FALSE));
        EXPECT_EQ(missing.m_hWnd, nullptr);
        EXPECT_EQ(CWnd::FromHandlePermanent(nullptr), nullptr);
        EXPECT_EQ(present.m_hWnd, dialog.GetDlgItem(FieldsDlg::secondField));
    }
    // The control went with its dialog and let its object go.
    EXPECT_EQ(present.m_hWnd, nullptr);
}

// ===========================================================================
// A window object deleted by its own handler

// One object's storage, so that what happens to its bytes after the delete
// can be seen: the class's operator delete fills them with a pattern
// instead of giving them back.
alignas(std::max_align_t) unsigned char arena[4096];
bool arenaInUse = false;
// Set by operator delete and cleared by operator new, so 0 means that the current object has not
// been deleted yet.
size_t deletedSize = 0;
constexpr unsigned char freedPattern = 0xA5;

// Looks only at the bytes the object occupied. Without the test for 0 the search over an empty
// range would succeed, although nothing had been deleted.
bool ArenaKeepsThePattern()
{
    return deletedSize != 0 &&
           std::all_of(arena, arena + deletedSize, [](unsigned char byte) { return byte == freedPattern; });
}

enum class Deletion { InCommand, InNestedMessage, InPostNcDestroy };

// A note on the heap whose delete button ends it in one of the ways the
// program's windows end.
class SelfDeletingDlg : public CDialog {
public:
    static constexpr UINT nestedMessage = WM_APP + 11;

    explicit SelfDeletingDlg(Deletion how) : CDialog(IDD_NOTE), how_(how) {}

    // Room for one object at a time: a second one, or one larger than the arena, is refused with
    // bad_alloc instead of overlapping. Starting an object also forgets the size of the one
    // before.
    static void* operator new(size_t size)
    {
        if (arenaInUse || size > sizeof arena) throw std::bad_alloc();
        arenaInUse = true;
        deletedSize = 0;
        return arena;
    }
    // Runs after the destructors, so what they write is covered by the pattern and any later write
    // stands out. The memory is static, which is why it can still be read afterwards.
    static void operator delete(void* object, size_t size)
    {
        std::memset(object, freedPattern, size);
        deletedSize = size;
        arenaInUse = false;
    }

protected:
    static const MessageMap* ClassMessageMap()
    {
        static constexpr MessageMapEntry entries[] = {
            Map::Command<&SelfDeletingDlg::OnDelete>(IDC_NOTE_DELETE),
            Map::Message<&SelfDeletingDlg::OnNested>(nestedMessage),
        };
        static const MessageMap map{CDialog::ClassMessageMap(), entries};
        return &map;
    }
    const MessageMap* GetMessageMap() const override { return ClassMessageMap(); }

    void PostNcDestroy() override
    {
        // Acts in only one of the three ways. In the other two a handler does the delete itself,
        // and a second one here would end the object twice.
        if (how_ == Deletion::InPostNcDestroy) delete this;
    }

private:
    void OnDelete()
    {
        switch (how_) {
        // After this the object is gone, so the path to the end of the function may not touch a
        // member. The same holds for the dispatch code that called the handler.
        case Deletion::InCommand: delete this; break;
        // The delete happens in OnNested, inside this SendMessage. On the way back two dispatches
        // of the same deleted object unwind, the inner message's and the command's.
        case Deletion::InNestedMessage: SendMessage(nestedMessage); break;
        // The window's end leads to PostNcDestroy, which deletes the object before DestroyWindow
        // returns here; this way too, nothing may be read afterwards.
        case Deletion::InPostNcDestroy: DestroyWindow(); break;
        }
    }
    LRESULT OnNested(WPARAM, LPARAM)
    {
        delete this;
        return 0;
    }

    Deletion how_;
};

struct DeletionRow {
    const char* name;
    Deletion how;
};

class DeletedByItsHandler : public testing::TestWithParam<DeletionRow> {};

// The click goes through the button and the message loop as the user's
// would; once the handler has deleted the object, nothing writes into its
// storage any more.
TEST_P(DeletedByItsHandler, IsNotTouchedAfterwards)
{
    // A bare pointer on purpose: the dialog deletes itself, and a smart pointer would delete it
    // again at the end of the test.
    auto* dialog = new SelfDeletingDlg(GetParam().how);
    ASSERT_TRUE(dialog->Create(IDD_NOTE));
    // Copied out while the object lives. From the click onwards the test asks about the window
    // through this handle and does not go through dialog any more.
    const HWND window = dialog->m_hWnd;
    ::SetWindowPos(window, nullptr, 300, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    ::ShowWindow(window, SW_SHOWNA);
    const HWND button = ::GetDlgItem(window, IDC_NOTE_DELETE);
    ASSERT_NE(button, nullptr);

    // Posted, not sent, so that the click is taken from the queue by PumpUntil and the handler
    // runs below a message loop.
    ASSERT_TRUE(::PostMessageA(button, BM_CLICK, 0, 0));
    EXPECT_TRUE(PumpUntil([&] { return !::IsWindow(window); }));
    PumpFor(50);  // whatever the window's end left in the queue
    EXPECT_FALSE(arenaInUse);
    // The full size of the class shows that the whole object was released through its own operator
    // delete, and gives the pattern check the right number of bytes.
    ASSERT_EQ(deletedSize, sizeof(SelfDeletingDlg));
    EXPECT_TRUE(ArenaKeepsThePattern()) << "the object's storage was written after its delete";
    // The table from handles to objects must have dropped its entry; otherwise a later window that
    // was given the same handle would lead to the deleted object.
    EXPECT_EQ(CWnd::FromHandlePermanent(window), nullptr);
}

const DeletionRow deletionRows[] = {
    {"DeleteThisInTheCommandHandler", Deletion::InCommand},
    {"DeleteThisInAMessageTheCommandHandlerSends", Deletion::InNestedMessage},
    {"DestroyWindowThenDeleteThisInPostNcDestroy", Deletion::InPostNcDestroy},
};
INSTANTIATE_TEST_SUITE_P(Lifetime, DeletedByItsHandler, testing::ValuesIn(deletionRows), RowName<DeletionRow>);

// ===========================================================================
// Modal runs

// A modal dialog that, once its run is under way, calls what the test
// gives it from inside the run.
class RunDlg : public CDialog {
public:
    static constexpr UINT runMessage = WM_APP + 21;

    explicit RunDlg(CWnd* parent) : CDialog(IDD_INFO, parent) {}
    // Has to be set before DoModal, since OnRun looks at it when the posted message arrives. Left
    // empty, the dialog just runs until something else ends it.
    std::function<void()> whileRunning;

protected:
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        PostMessage(runMessage);  // comes round in the modal loop
        return TRUE;
    }
    static const MessageMap* ClassMessageMap()
    {
        static constexpr MessageMapEntry entries[] = {
            Map::Message<&RunDlg::OnRun>(runMessage),
        };
        static const MessageMap map{CDialog::ClassMessageMap(), entries};
        return &map;
    }
    const MessageMap* GetMessageMap() const override { return ClassMessageMap(); }

private:
    LRESULT OnRun(WPARAM, LPARAM)
    {
        // Takes the function out of the member before calling it, so it runs at most once, even if
        // the message came again while the function is inside a nested DoModal.
        if (const auto run = std::exchange(whileRunning, nullptr)) run();
        return 0;
    }
};

class ModalRunTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A visible window of its own, so that the tests can watch a modal run disable and enable
        // it.
        ASSERT_TRUE(owner.CreateEx(0, AfxRegisterWndClass(0), "owner", WS_POPUP | WS_CAPTION | WS_VISIBLE, 150, 120,
                                   500, 400, nullptr, nullptr));
    }
    CWnd owner;
};

// As the platform's EndDialog: the ended dialog hides and its owner is
// enabled at once, though a dialog of its own still runs; its DoModal
// returns the result when that inner run is over.
TEST_F(ModalRunTest, EndingAnOuterDialogHidesItAndEnablesItsOwnerAtOnce)
{
    // The parents form a chain, owner to outer to inner: each run disables the window above it,
    // and ending outer concerns only owner.
    RunDlg outer(&owner);
    RunDlg inner(&outer);
    // Each flag starts as the opposite of what is expected, so a function that was not reached
    // fails the test instead of passing unnoticed.
    bool ownerDisabledWhileOuterRuns = false;
    bool outerVisibleBeforeEnd = false;
    bool outerVisibleAfterEnd = true;
    bool ownerEnabledAfterEnd = false;
    bool innerStillShown = false;
    INT_PTR innerResult = 0;

    outer.whileRunning = [&] {
        ownerDisabledWhileOuterRuns = !::IsWindowEnabled(owner);
        // Blocks here until inner has ended. The handler of outer is still on the stack during
        // that time, and outer's own loop cannot go on before this returns.
        innerResult = inner.DoModal();
    };
    inner.whileRunning = [&] {
        outerVisibleBeforeEnd = ::IsWindowVisible(outer) != FALSE;
        // Called from inside the inner run. The flags are read directly after it, which shows that
        // hiding and enabling do not wait for outer's loop.
        outer.EndDialog(IDOK);
        outerVisibleAfterEnd = ::IsWindowVisible(outer) != FALSE;
        ownerEnabledAfterEnd = ::IsWindowEnabled(owner) != FALSE;
        innerStillShown = ::IsWindowVisible(inner) != FALSE;
        // Needed for the test to finish: as long as inner runs, outer's DoModal cannot return the
        // IDOK it was given above.
        inner.EndDialog(IDCANCEL);
    };
    EXPECT_EQ(outer.DoModal(), IDOK);
    EXPECT_EQ(innerResult, IDCANCEL);
    EXPECT_TRUE(ownerDisabledWhileOuterRuns);
    EXPECT_TRUE(outerVisibleBeforeEnd);
    EXPECT_FALSE(outerVisibleAfterEnd);
    EXPECT_TRUE(ownerEnabledAfterEnd);
    EXPECT_TRUE(innerStillShown);
    EXPECT_TRUE(::IsWindowEnabled(owner));
    EXPECT_EQ(outer.m_hWnd, nullptr);
}

// From inside a message box over two nested modal dialogs, every one of
// them ends with the given result, the innermost first.
TEST_F(ModalRunTest, EndEveryModalRunEndsNestedRunsAndTheMessageBox)
{
    RunDlg outer(&owner);
    RunDlg inner(&outer);
    // Filled as each call returns, because the arguments of emplace_back are evaluated before the
    // entry is added. The order of the entries is thus the order in which the runs ended.
    std::vector<std::pair<std::string, INT_PTR>> returns;
    int boxesSeen = 0;

    ModalWatcher watcher("#32770", [&](HWND window) {
        // Dialogs and message boxes share the window class #32770. The two RunDlg windows have an
        // object in the framework's table and the message box has none, which tells them apart.
        if (CWnd::FromHandlePermanent(window) != nullptr) return;  // one of the dialogs
        ++boxesSeen;
        CDialog::EndEveryModalRun(IDCANCEL);
    });
    outer.whileRunning = [&] { returns.emplace_back("inner dialog", inner.DoModal()); };
    inner.whileRunning = [&] { returns.emplace_back("message box", AfxMessageBox("Leave?", MB_OKCANCEL)); };
    // Starts the chain: outer's function runs inner, inner's function raises the box, and the
    // watcher then ends all three from within the innermost.
    returns.emplace_back("outer dialog", outer.DoModal());

    const std::vector<std::pair<std::string, INT_PTR>> expected{
        {"message box", IDCANCEL}, {"inner dialog", IDCANCEL}, {"outer dialog", IDCANCEL}};
    EXPECT_EQ(returns, expected);
    // Exactly one window without an object was seen, so the runs were ended once and not again for
    // a box that came later.
    EXPECT_EQ(boxesSeen, 1);
    EXPECT_TRUE(::IsWindowEnabled(owner));
    EXPECT_EQ(outer.m_hWnd, nullptr);
    EXPECT_EQ(inner.m_hWnd, nullptr);
}

// ===========================================================================
// The application object

struct BoxTypeRow {
    const char* name;
    UINT given;
    // The flags expected to reach the application, which differ from the given ones where
    // AfxMessageBox adds an icon.
    UINT shown;
};

class MessageBoxTypes : public testing::TestWithParam<BoxTypeRow> {};

TEST_P(MessageBoxTypes, ReachDoMessageBoxOfTheApplication)
{
    const BoxTypeRow& row = GetParam();
    MessageBoxAnswerer answerer;  // a box shown for real would be a failure, not a hang
    RecordingApp app;
    // No box type in the table has a Retry button, so this result can only have come from the
    // application object and not from a box on the screen.
    app.answer = IDRETRY;
    ASSERT_EQ(AfxGetApp(), &app);
    EXPECT_EQ(AfxMessageBox("Server not found.", row.given), IDRETRY);
    ASSERT_EQ(app.boxes.size(), 1u);
    EXPECT_EQ(app.boxes[0].text, "Server not found.");
    EXPECT_EQ(app.boxes[0].type, row.shown);
    EXPECT_EQ(answerer.texts, std::vector<std::string>{});
}

// The icon is added only to a box that has just an OK button and no icon yet. MB_OK is 0, so MB_OK
// | MB_TOPMOST still counts as such a box and gains the icon, while MB_OKCANCEL does not.
const BoxTypeRow boxTypeRows[] = {
    {"PlainOkGetsTheExclamationIcon", MB_OK, MB_OK | MB_ICONEXCLAMATION},
    {"OkWithOtherFlagsGetsTheExclamationIcon", MB_OK | MB_TOPMOST, MB_OK | MB_TOPMOST | MB_ICONEXCLAMATION},
    {"OkWithAnIconKeepsIt", MB_OK | MB_ICONINFORMATION, MB_OK | MB_ICONINFORMATION},
    {"OkCancelStaysWithoutIcon", MB_OKCANCEL, MB_OKCANCEL},
    {"YesNoQuestionStays", MB_YESNO | MB_ICONQUESTION, MB_YESNO | MB_ICONQUESTION},
};
INSTANTIATE_TEST_SUITE_P(App, MessageBoxTypes, testing::ValuesIn(boxTypeRows), RowName<BoxTypeRow>);

TEST(Application, StringTableBoxesAndDataExchangeFailuresReachDoMessageBox)
{
    MessageBoxAnswerer answerer;
    RecordingApp app;
    app.answer = IDOK;
    EXPECT_EQ(AfxMessageBox(IDS_SOCKETS_FAILED), IDOK);

    unsigned long number = 3;
    // Nothing in the dialog refers to the application object; the refusal of "three" reaches it
    // simply because it is the current one when the exchange fails.
    FieldsDlg dialog([&](CDataExchange* dx) { DDX_Text(dx, FieldsDlg::firstField, number); });
    ASSERT_TRUE(dialog.Open());
    dialog.Type(FieldsDlg::firstField, "three");
    EXPECT_FALSE(dialog.UpdateData(TRUE));

    // One box from the string table and one from the exchange, in that order. Asserted fatally,
    // since the lines below index into the vector.
    ASSERT_EQ(app.boxes.size(), 2u);
    EXPECT_EQ(app.boxes[0].text, "Windows sockets initialization failed.");
    EXPECT_EQ(app.boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONEXCLAMATION));
    EXPECT_EQ(app.boxes[1].text, ddxUnsignedFailureText);
    EXPECT_EQ(answerer.texts, std::vector<std::string>{});
}

// One application object at a time: while it lives it is AfxGetApp; when
// it is gone, the next one takes its place, and without one the message
// box shows for real, captioned with the program's name.
TEST(Application, OneAtATimeAndWithoutOneTheBoxShows)
{
    // Relies on no application object being left over from another test, so every object made in
    // these tests has to be a local that ends with its scope.
    EXPECT_EQ(AfxGetApp(), nullptr);
    {
        RecordingApp first;
        EXPECT_EQ(AfxGetApp(), &first);
    }
    EXPECT_EQ(AfxGetApp(), nullptr);
    {
        RecordingApp second;
        EXPECT_EQ(AfxGetApp(), &second);
        AfxMessageBox("to the second");
        EXPECT_EQ(second.boxes.size(), 1u);
    }
    EXPECT_EQ(AfxGetApp(), nullptr);

    // Made only now that no application object is left. The box goes to the screen this time and
    // would wait for a user without something to answer it.
    MessageBoxAnswerer answerer;
    EXPECT_EQ(AfxMessageBox("Shown for real."), IDOK);
    EXPECT_EQ(answerer.texts, std::vector<std::string>{"Shown for real."});
    EXPECT_EQ(answerer.captions, std::vector<std::string>{AfxGetAppName().Str()});
}

// The profile under a key of this test run alone, deleted afterwards.
class ProfileTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Process id and tick count together keep test processes that run at the same time from
        // sharing a key, and keep a run clear of values left by an earlier one.
        key = "MemotakFrameworkTest-" + std::to_string(::GetCurrentProcessId()) + "-" +
              std::to_string(::GetTickCount64());
        app.SetRegistryKey(key.c_str());
    }
    // GoogleTest calls this even when the test body has failed, so the key is removed then too.
    // The path is the root of everything the fixture writes.
    void TearDown() override { ::RegDeleteTreeA(HKEY_CURRENT_USER, ("Software\\" + key).c_str()); }

    // Spells out where the profile is kept: the registry key, then the application's name, then
    // the section, all below Software of the current user. The tests use it to look behind the
    // application object.
    std::string SectionPath(const char* section) const
    {
        return "Software\\" + key + "\\" + AfxGetAppName().Str() + "\\" + section;
    }

    std::string key;
    CWinApp app;
};

class ProfileValues : public ProfileTest, public testing::WithParamInterface<int> {};

TEST_P(ProfileValues, RoundTripAsADword)
{
    const int value = GetParam();
    ASSERT_TRUE(app.WriteProfileInt("Connection", "Port", value));
    // The default 12345 is not among the parameters, so getting it back would reveal a failed
    // read. Negative values return as their unsigned counterpart: -1 gives 4294967295.
    EXPECT_EQ(app.GetProfileInt("Connection", "Port", 12345), static_cast<UINT>(value));

    DWORD stored = 0;
    DWORD size = sizeof stored;
    // Reads the registry without the application object, so an error that writing and reading had
    // in common would be noticed. RRF_RT_REG_DWORD makes the call fail for any other type.
    ASSERT_EQ(::RegGetValueA(HKEY_CURRENT_USER, SectionPath("Connection").c_str(), "Port", RRF_RT_REG_DWORD, nullptr,
                             &stored, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(stored, static_cast<DWORD>(value));
}

INSTANTIATE_TEST_SUITE_P(App, ProfileValues, testing::Values(0, 1, 8080, 65535, -1, INT_MIN, INT_MAX),
                         [](const testing::TestParamInfo<int>& info) {
                             const int v = info.param;
                             // A test name may not contain a minus sign, so -1 becomes Minus1. The
                             // value is widened before it is negated, because INT_MIN has no
                             // positive counterpart in an int; it becomes Minus2147483648.
                             return (v < 0 ? "Minus" : "") + std::to_string(v < 0 ? -static_cast<long long>(v) : v);
                         });

TEST_F(ProfileTest, AWriteReplacesTheValueAndOtherEntriesKeepTheirs)
{
    ASSERT_TRUE(app.WriteProfileInt("Connection", "Port", 5));
    ASSERT_TRUE(app.WriteProfileInt("Connection", "Retries", 3));
    ASSERT_TRUE(app.WriteProfileInt("Connection", "Port", 6));
    EXPECT_EQ(app.GetProfileInt("Connection", "Port", 0), 6u);
    EXPECT_EQ(app.GetProfileInt("Connection", "Retries", 0), 3u);
    // The same entry name in another section is a different value. Nothing was written under
    // Window, so the default comes back and not the 6.
    EXPECT_EQ(app.GetProfileInt("Window", "Port", 17), 17u);
}

TEST_F(ProfileTest, AMissingOrNonDwordValueGivesTheDefault)
{
    EXPECT_EQ(app.GetProfileInt("Connection", "Port", 4711), 4711u);
    // The text would read as a number, yet 4711 is expected: the type of the stored value decides,
    // and a string is not converted. Its size below includes the terminating null.
    const char text[] = "8080";
    ASSERT_EQ(::RegSetKeyValueA(HKEY_CURRENT_USER, SectionPath("Connection").c_str(), "Port", REG_SZ, text,
                                sizeof text),
              ERROR_SUCCESS);
    EXPECT_EQ(app.GetProfileInt("Connection", "Port", 4711), 4711u);
}

TEST(Profile, WithoutARegistryKeyNothingIsStored)
{
    // SetRegistryKey is not called, unlike in the fixture. Writing then reports failure and
    // reading gives the default, so a caller gets an answer without anything being kept.
    CWinApp app;
    EXPECT_FALSE(app.WriteProfileInt("Connection", "Port", 5));
    EXPECT_EQ(app.GetProfileInt("Connection", "Port", 99), 99u);
}

}  // namespace

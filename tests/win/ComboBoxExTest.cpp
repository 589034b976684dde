// The extended combo box and its image list: entries at their positions,
// their texts and pictures, the selection, and the list's own lifetime.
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

// The icon ids must follow one another from IDI_STATUS0. The icon is loaded without LR_SHARED, so
// the caller owns it and must destroy it.
HICON LoadStatusIcon(int index)
{
    return static_cast<HICON>(::LoadImageA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(IDI_STATUS0 + index), IMAGE_ICON,
                                           16, 16, LR_DEFAULTCOLOR));
}

// Fills `list` with the three status icons; false when one fails.
bool FillWithStatusIcons(CImageList& list)
{
    if (!list.Create(16, 16, ILC_COLOR32 | ILC_MASK, 3, 1)) return false;
    for (int i = 0; i < 3; ++i) {
        const HICON icon = LoadStatusIcon(i);
        const int index = list.Add(icon);
        ::DestroyIcon(icon);
        // Entries refer to images by index, so icon i must land at index i. The icon is already
        // destroyed at this point, so the early return leaks nothing.
        if (index != i) return false;
    }
    return true;
}

class RecipientDlg : public CDialog {
public:
    RecipientDlg() : CDialog(IDD_COMPOSE) {}
    CComboBoxEx recipients;

protected:
    // Ties `recipients` to the control of the dialog. Until this exchange has run, the member has
    // no window to send messages to.
    void DoDataExchange(CDataExchange* dx) override { DDX_Control(dx, IDC_COMPOSE_RECIPIENT, recipients); }
};

class ComboBoxExTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Creating the dialog runs the exchange that attaches the combo box; the next two checks
        // make sure it did, and to the right control. If one fails, the test body is not run.
        ASSERT_TRUE(dialog.Create(IDD_COMPOSE));
        ASSERT_NE(combo.GetSafeHwnd(), nullptr);
        ASSERT_EQ(combo.GetSafeHwnd(), dialog.GetDlgItem(IDC_COMPOSE_RECIPIENT));
    }

    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (int i = 0; i < combo.GetCount(); ++i) texts.push_back(combo.GetItemText(i).Str());
        return texts;
    }
    // Asks the control itself for the image of the selected state. Only the field named in the
    // mask is filled in; -1 means that the control has no such entry.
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
    // A shorthand for the dialog's member, which is why it is declared after the dialog.
    CComboBoxEx& combo = dialog.recipients;
};

TEST_F(ComboBoxExTest, InsertItemKeepsTheGivenPositionsDespiteSorting)
{
    // The control must carry the sort style, or the order checked below would prove nothing about
    // sorting.
    ASSERT_NE(::GetWindowLongA(dialog.GetDlgItem(IDC_COMPOSE_RECIPIENT), GWL_STYLE) & CBS_SORT, 0);
    EXPECT_EQ(combo.GetCount(), 0);
    EXPECT_EQ(combo.InsertItem(0, "zulu", 0, 1), 0);
    EXPECT_EQ(combo.InsertItem(1, "alpha", 1, 2), 1);
    // Inserting at 1 pushes "alpha" from 1 to 2, and -1 then appends "bravo" at 3.
    EXPECT_EQ(combo.InsertItem(1, "mike", 2, 0), 1);
    EXPECT_EQ(combo.InsertItem(-1, "bravo", 1, 1), 3);
    EXPECT_EQ(combo.GetCount(), 4);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"zulu", "mike", "alpha", "bravo"}));
    const std::vector<int> images{combo.GetItemImage(0), combo.GetItemImage(1), combo.GetItemImage(2),
                                  combo.GetItemImage(3)};
    // The images moved along with their texts: "mike" was inserted third with the images 2 and 0,
    // and both are now found at position 1.
    EXPECT_EQ(images, (std::vector<int>{0, 2, 1, 1}));
    const std::vector<int> selectedImages{SelectedImageOf(0), SelectedImageOf(1), SelectedImageOf(2),
                                          SelectedImageOf(3)};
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
    // The names are out of alphabetical order on purpose: "bob" is found at 2 only if they stay as
    // inserted. Inserting alone must not select anything.
    for (const char* name : {"carol", "alice", "bob"}) combo.InsertItem(-1, name, 0, 0);
    EXPECT_EQ(combo.GetCurSel(), -1);
    EXPECT_EQ(combo.SetCurSel(2), 2);
    EXPECT_EQ(combo.GetCurSel(), 2);
    EXPECT_EQ(combo.GetItemText(combo.GetCurSel()), "bob");
    EXPECT_EQ(combo.SetCurSel(0), 0);
    EXPECT_EQ(combo.GetCurSel(), 0);
    // Clearing the selection returns CB_ERR although it works, so the return value can't tell
    // success from failure here; GetCurSel can.
    EXPECT_EQ(combo.SetCurSel(-1), CB_ERR);
    EXPECT_EQ(combo.GetCurSel(), -1);
}

class LongItemText : public ComboBoxExTest, public testing::WithParamInterface<size_t> {};

// The text comes back whole, however long, and the entries around it keep theirs.
TEST_P(LongItemText, ComesBackWhole)
{
    std::string text(GetParam(), '\0');
    // The repeating alphabet makes a cut or shifted text differ from the original: at length 300
    // the last character is 'n', since 299 % 26 is 13.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    combo.InsertItem(-1, "before", 0, 0);
    // The long entry sits between two short ones, so that damage to a neighbour on either side
    // would show.
    ASSERT_EQ(combo.InsertItem(-1, text.c_str(), 1, 1), 1);
    combo.InsertItem(-1, "after", 2, 2);
    EXPECT_EQ(combo.GetItemText(1).Str(), text);
    EXPECT_EQ(combo.GetItemText(0), "before");
    EXPECT_EQ(combo.GetItemText(2), "after");
}

// The lengths lie on and beside 256 and 1024, where a buffer of fixed size would cut the text or
// lose its terminating null, and 5000 is well past both.
INSTANTIATE_TEST_SUITE_P(Lengths, LongItemText, testing::Values(1, 255, 256, 257, 300, 1023, 1024, 5000),
                         [](const testing::TestParamInfo<size_t>& info) {
                             return "Length" + std::to_string(info.param);
                         });

TEST_F(ComboBoxExTest, SetImageListHandsBackTheListItReplacesAndLeavesItToTheCaller)
{
    ASSERT_TRUE(FillWithStatusIcons(firstImages));
    ASSERT_TRUE(FillWithStatusIcons(secondImages));
    // The control had no list before, so there is none to hand back.
    EXPECT_EQ(combo.SetImageList(firstImages), nullptr);
    EXPECT_EQ(combo.SetImageList(secondImages), firstImages.GetSafeHandle());
    EXPECT_EQ(reinterpret_cast<HIMAGELIST>(combo.SendMessage(CBEM_GETIMAGELIST)), secondImages.GetSafeHandle());
    // The replaced list is still the caller's, whole.
    EXPECT_EQ(::ImageList_GetImageCount(firstImages.GetSafeHandle()), 3);
    // The control works with the new list: an entry can still use its third image.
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
    EXPECT_EQ(list.Add(icon), -1);  // nothing to add to yet

    ASSERT_TRUE(list.Create(16, 16, ILC_COLOR32 | ILC_MASK, 3, 1));
    EXPECT_NE(list.GetSafeHandle(), nullptr);
    EXPECT_EQ(list.GetImageCount(), 0);
    // Indices count up from 0 in the order of adding, which is what lets the loop below expect i
    // for each icon.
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
    // Index 2 is the last of the three images. The rectangle is its place inside the list's
    // bitmap, so the width is taken as a difference.
    ASSERT_TRUE(::ImageList_GetImageInfo(list.GetSafeHandle(), 2, &info));
    EXPECT_EQ(info.rcImage.right - info.rcImage.left, 16);
}

// The list's bitmaps are the handle's resources: when they are gone, so is
// the list. Making a new list in the same object lets the old one go too.
TEST(ImageList, IsDestroyedWithTheObjectAndWhenMadeAgain)
{
    // ImageList_GetImageInfo gives the handles of the list's own bitmaps, not copies, so they must
    // not be deleted here. They serve as a sign of whether the list still exists.
    const auto bitmapsOf = [](HIMAGELIST list) {
        IMAGEINFO info{};
        ::ImageList_GetImageInfo(list, 0, &info);
        return std::pair{info.hbmImage, info.hbmMask};
    };
    // Declared outside the block because the handles are looked at again after the list object is
    // gone.
    std::pair<HBITMAP, HBITMAP> replaced{};
    std::pair<HBITMAP, HBITMAP> last{};
    {
        CImageList list;
        ASSERT_TRUE(FillWithStatusIcons(list));
        replaced = bitmapsOf(list.GetSafeHandle());
        // The bitmaps must be alive at first, or the zeros expected later would prove nothing.
        // GetObjectType gives 0 for a handle that no longer names an object.
        ASSERT_EQ(::GetObjectType(replaced.first), static_cast<DWORD>(OBJ_BITMAP));
        ASSERT_EQ(::GetObjectType(replaced.second), static_cast<DWORD>(OBJ_BITMAP));

        // Calls Create on an object that already holds a list. A count of 3 and not 6 shows that
        // the new list starts empty, and the old bitmaps must be gone while the object still
        // lives.
        ASSERT_TRUE(FillWithStatusIcons(list));
        EXPECT_EQ(list.GetImageCount(), 3);
        EXPECT_EQ(::GetObjectType(replaced.first), 0u);
        EXPECT_EQ(::GetObjectType(replaced.second), 0u);
        last = bitmapsOf(list.GetSafeHandle());
        ASSERT_EQ(::GetObjectType(last.first), static_cast<DWORD>(OBJ_BITMAP));
    }
    // The block has ended, so only the destructor of the list can have released these.
    EXPECT_EQ(::GetObjectType(last.first), 0u);
    EXPECT_EQ(::GetObjectType(last.second), 0u);
}

}  // namespace

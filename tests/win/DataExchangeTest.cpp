// Dialog data exchange: numbers, check boxes, text limits, ranges, binding
// controls, and what a failed field tells the user.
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

// The information template's two edits and a three-state check box made
// beside them, exchanged by whatever the test gives. The dialog stays
// hidden, so that a message box answerer sees only the message boxes.
class FieldsDlg : public CDialog {
public:
    static constexpr int firstField = IDC_INFO_SENDER;
    static constexpr int secondField = IDC_INFO_RECEIVED;
    static constexpr int checkBox = 1090;

    // A dialog made this way has an empty exchange function, which DoDataExchange checks for
    // before calling; calling an empty std::function would throw std::bad_function_call.
    FieldsDlg() : CDialog(IDD_INFO) {}
    explicit FieldsDlg(std::function<void(CDataExchange*)> exchangeFields)
        : CDialog(IDD_INFO), exchange(std::move(exchangeFields))
    {
    }

    // Creates the dialog modeless and unshown. The first fill has run by the time this returns, so
    // a test can read the edits with Shown straight away.
    bool Open() { return Create(IDD_INFO) != FALSE; }
    void Type(int field, const char* text) { ::SetDlgItemTextA(GetSafeHwnd(), field, text); }
    std::string Shown(int field) const { return TextOf(GetDlgItem(field)); }

    // Called once for every fill and every store. The tests give lambdas that capture their locals
    // by reference, so those locals are declared before the dialog and outlive it.
    std::function<void(CDataExchange*)> exchange;

protected:
    BOOL OnInitDialog() override
    {
        ::CreateWindowExA(0, "Button", "Pop up", BS_AUTO3STATE | WS_CHILD | WS_VISIBLE | WS_TABSTOP, 6, 60, 100, 16,
                          GetSafeHwnd(), reinterpret_cast<HMENU>(checkBox), AfxGetInstanceHandle(), nullptr);
        // The base call comes last because it runs the first fill. A DDX_Check on checkBox needs
        // the control to exist by then.
        return CDialog::OnInitDialog();
    }
    void DoDataExchange(CDataExchange* dx) override
    {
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
    // The starting values 777 and 555 occur in no row and differ from the typed 9, so an untouched
    // variable can be told from a stored one.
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

    // Made only after the dialog is open, so that texts holds just the boxes that the store below
    // brings up.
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
        // The second edit holds a readable 9, yet its variable keeps 555: the refusal of the first
        // field ends the whole exchange. With "12a" typed, neither variable changes and exactly
        // one box appears.
        EXPECT_EQ(second, 555u);
        EXPECT_EQ(answerer.texts, std::vector<std::string>{ddxUnsignedFailureText});
    }
}

// The limits are those of a 32-bit unsigned long: 4294967295 is the largest that fits and
// 4294967296 is one too many. "-1" has a row because strtoul would accept it and wrap it to
// 4294967295. The value column is not read where reads is false.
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
    // Zero must show as "0" and not as an empty edit, and 4294967295 must not come out as -1,
    // which a signed conversion would give.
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

    // Filling treats the variable as a yes or no: 5 checks the box just as 1 does, and the third
    // state is not expected from any of these values.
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

    // BST_INDETERMINATE has the value 2 but is stored as 1, so the variable receives only 0 or 1
    // from the three states tried here.
    const struct {
        WPARAM state;
        int value;
    } stores[] = {{BST_CHECKED, 1}, {BST_UNCHECKED, 0}, {BST_INDETERMINATE, 1}};
    for (const auto& store : stores) {
        SCOPED_TRACE(testing::Message() << "stored from state " << store.state);
        ::SendMessageA(box, BM_SETCHECK, store.state, 0);
        // 42 is a value no state stores, so a store that left the variable alone would fail the
        // comparison.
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
        // DDV_MaxChars checks the variable and not the edit, so it has to follow the DDX_Text that
        // stores into it. The field after it shows whether a refusal stops the rest.
        DDV_MaxChars(dx, text, 5);
        DDX_Text(dx, FieldsDlg::firstField, after);
    });
    ASSERT_TRUE(dialog.Open());
    EXPECT_EQ(dialog.Shown(FieldsDlg::secondField), "abc");
    EXPECT_EQ(::SendMessageA(dialog.GetDlgItem(FieldsDlg::secondField), EM_GETLIMITTEXT, 0, 0), 5);

    MessageBoxAnswerer answerer;
    // Exactly five characters are still accepted: the limit is inclusive. The six characters typed
    // further down are the shortest text that is refused.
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
    // The 7 typed into the first edit is not stored; the variable keeps the 6 of the store before,
    // because the length check failed ahead of its DDX_Text.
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
        DDV_MinMaxULong(dx, port, 1, 65535);
    });
    // Made before the dialog opens, unlike in the tests above, so that a box raised by the first
    // fill would also be recorded and fail the comparison.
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

// Both bounds belong to the range. 0 and 65536 are readable unsigned numbers, so their refusal
// comes from DDV_MinMaxULong and not from DDX_Text, which the message text confirms.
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
    // Both objects are declared outside the block so that they outlive the dialog; the last check
    // asks present what is left once its control has been destroyed.
    CWnd missing;
    CWnd present;
    {
        FieldsDlg dialog([&](CDataExchange* dx) {
            DDX_Control(dx, 4242, missing);
            DDX_Control(dx, FieldsDlg::secondField, present);
        });
        ASSERT_TRUE(dialog.Open());
        EXPECT_EQ(missing.GetSafeHwnd(), nullptr);
        EXPECT_EQ(CWnd::FromHandlePermanent(nullptr), nullptr);
        EXPECT_EQ(present.GetSafeHwnd(), dialog.GetDlgItem(FieldsDlg::secondField));
        EXPECT_EQ(CWnd::FromHandlePermanent(present.GetSafeHwnd()), &present);

        // Each UpdateData runs both DDX_Control calls again. An object that is already bound has
        // to pass through unchanged, in either direction.
        EXPECT_TRUE(dialog.UpdateData(TRUE));
        EXPECT_TRUE(dialog.UpdateData(FALSE));
        EXPECT_EQ(missing.GetSafeHwnd(), nullptr);
        EXPECT_EQ(CWnd::FromHandlePermanent(nullptr), nullptr);
        EXPECT_EQ(present.GetSafeHwnd(), dialog.GetDlgItem(FieldsDlg::secondField));
    }
    // The control went with its dialog and let its object go.
    EXPECT_EQ(present.GetSafeHwnd(), nullptr);
}

// With an application object, a failed exchange tells the user through it,
// as every box of AfxMessageBox does.
TEST(DataExchange, FailuresReachTheApplicationsMessageBox)
{
    // Stands by for boxes shown for real. It has to end up empty, since the RecordingApp takes
    // both messages and keeps them in boxes.
    MessageBoxAnswerer answerer;
    RecordingApp app;
    app.answer = IDOK;
    EXPECT_EQ(AfxMessageBox(IDS_SOCKETS_FAILED), IDOK);

    unsigned long number = 3;
    FieldsDlg dialog([&](CDataExchange* dx) { DDX_Text(dx, FieldsDlg::firstField, number); });
    ASSERT_TRUE(dialog.Open());
    dialog.Type(FieldsDlg::firstField, "three");
    EXPECT_FALSE(dialog.UpdateData(TRUE));

    // The boxes are kept in the order they were raised: first the string-table message, then the
    // refusal of "three". The first was asked for without flags and still arrives with the
    // exclamation icon.
    ASSERT_EQ(app.boxes.size(), 2u);
    EXPECT_EQ(app.boxes[0].text, "Windows sockets initialization failed.");
    EXPECT_EQ(app.boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONEXCLAMATION));
    EXPECT_EQ(app.boxes[1].text, ddxUnsignedFailureText);
    EXPECT_EQ(answerer.texts, std::vector<std::string>{});
}

}  // namespace

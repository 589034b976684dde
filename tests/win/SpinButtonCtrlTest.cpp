// The up-down control: its range beyond sixteen bits and its steps by one
// from the arrows and the keys.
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

// The port field of the configuration, made on a dialog of its own: an edit
// and its up-down control, which shows its position in the edit, steps with
// the arrow keys and tells the dialog of every step (UDN_DELTAPOS).
class SpinDlg : public CMapped<SpinDlg, CDialog> {
public:
    static const MessageEntries messageEntries;

    static constexpr int portEdit = IDC_CONFIG_PORT;
    static constexpr int portSpin = IDC_CONFIG_PORTSPIN;

    SpinDlg() : CMapped(IDD_INFO) {}
    // Success needs more than the dialog window: spin has a handle only once DoDataExchange has
    // attached it, so a dialog without its up-down control counts as failed too.
    bool Open()
    {
        if (!Create(IDD_INFO)) return false;
        ::SetWindowPos(GetSafeHwnd(), nullptr, 250, 180, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        ShowWindow(SW_SHOWNA);
        return spin.GetSafeHwnd() != nullptr;
    }

    CSpinButtonCtrl spin;
    std::vector<int> deltas;

protected:
    BOOL OnInitDialog() override
    {
        const HWND edit = ::CreateWindowExA(WS_EX_CLIENTEDGE, "Edit", "", ES_NUMBER | WS_CHILD | WS_VISIBLE, 10, 10, 80,
                                            22, GetSafeHwnd(), reinterpret_cast<HMENU>(portEdit), AfxGetInstanceHandle(),
                                            nullptr);
        // UDS_ARROWKEYS makes the control take Up and Down from the edit, UDS_SETBUDDYINT writes
        // the position there, and UDS_NOTHOUSANDS keeps it as plain digits, 40000 with no
        // separator, which is how the tests compare it.
        const HWND updown = ::CreateWindowExA(
            0, UPDOWN_CLASSA, "", UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS | WS_CHILD | WS_VISIBLE,
            0, 0, 0, 0, GetSafeHwnd(), reinterpret_cast<HMENU>(portSpin), AfxGetInstanceHandle(), nullptr);
        ::SendMessageA(updown, UDM_SETBUDDY, reinterpret_cast<WPARAM>(edit), 0);
        // The base class runs the data exchange, and DDX_Control looks portSpin up by its id, so
        // both controls have to exist before this call.
        return CDialog::OnInitDialog();
    }
    void DoDataExchange(CDataExchange* dx) override { DDX_Control(dx, portSpin, spin); }

private:
    LRESULT OnDeltaPos(NMHDR* header)
    {
        // The notice comes before the position changes, and iDelta is signed: a step from 258 to
        // 257 is recorded as -1.
        deltas.push_back(reinterpret_cast<NMUPDOWN*>(header)->iDelta);
        return 0;  // the step may go ahead
    }
};

const SpinDlg::MessageEntries SpinDlg::messageEntries = {
    Notify<&SpinDlg::OnDeltaPos>(portSpin, UDN_DELTAPOS),
};

class SpinButtonTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dialog.Open());
        // A lower bound below the upper one makes the up arrow count upwards; the control's
        // default range runs the other way, from 100 to 0.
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

    // 40000 lies above 32767, so a position cut to a signed sixteen-bit value would come back as
    // -25536.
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
    void (*act)(SpinDlg& dialog);
    int end;
};

// The keys go to the edit, since that is where the control picks them up. Sent directly, they need
// neither the focus nor a message loop.
void PressOnBuddy(SpinDlg& dialog, WPARAM key)
{
    const HWND buddy = dialog.GetDlgItem(SpinDlg::portEdit);
    ::SendMessageA(buddy, WM_KEYDOWN, key, 1);
    ::SendMessageA(buddy, WM_KEYUP, key, 0xC0000001);
}

void ClickArrow(SpinDlg& dialog, bool up)
{
    RECT client;
    dialog.spin.GetClientRect(&client);
    const int x = client.right / 2;
    // The arrows share the height, so a quarter and three quarters land in the middle of each:
    // with a client height of 20, y is 5 for up and 15 for down.
    const int y = up ? client.bottom / 4 : client.bottom * 3 / 4;
    dialog.spin.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    // The release follows at once, so that holding the button does not repeat the step.
    dialog.spin.SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(x, y));
}

class SpinSteps : public SpinButtonTest, public testing::WithParamInterface<StepRow> {};

TEST_P(SpinSteps, MoveByOneWithinTheRange)
{
    const StepRow& row = GetParam();
    dialog.spin.SetPos32(row.start);
    // Only the steps made by the row's own action may count below.
    dialog.deltas.clear();
    row.act(dialog);
    EXPECT_EQ(dialog.spin.GetPos32(), row.end);
    EXPECT_EQ(BuddyText(), std::to_string(row.end));
    // At an end of the range the position and the text must stay, but whether a notice is sent
    // there is left open. Elsewhere exactly one notice is expected, 1 for 258 to 259.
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

}  // namespace

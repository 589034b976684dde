// Modal runs ended from inside other runs: the dialog hides and gives its
// owner back at once, and every run and box can be ended together.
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

// A modal dialog that, once its run is under way, calls what the test
// gives it from inside the run.
class RunDlg : public CMapped<RunDlg, CDialog> {
public:
    static const MessageEntries messageEntries;

    static constexpr UINT runMessage = WM_APP + 21;

    explicit RunDlg(CWnd* parent) : CMapped(IDD_INFO, parent) {}
    std::function<void()> whileRunning;

protected:
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        PostMessage(runMessage);  // comes round in the modal loop
        return TRUE;
    }

private:
    LRESULT OnRun(WPARAM, LPARAM)
    {
        if (const auto run = std::exchange(whileRunning, nullptr)) run();
        return 0;
    }
};

const RunDlg::MessageEntries RunDlg::messageEntries = {
    WindowMessage<&RunDlg::OnRun>(runMessage),
};

class ModalRunTest : public testing::Test {
protected:
    void SetUp() override
    {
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
    RunDlg outer(&owner);
    RunDlg inner(&outer);
    bool ownerDisabledWhileOuterRuns = false;
    bool outerVisibleBeforeEnd = false;
    bool outerVisibleAfterEnd = true;
    bool ownerEnabledAfterEnd = false;
    bool innerStillShown = false;
    INT_PTR innerResult = 0;

    outer.whileRunning = [&] {
        ownerDisabledWhileOuterRuns = !::IsWindowEnabled(owner);
        innerResult = inner.DoModal();
    };
    inner.whileRunning = [&] {
        outerVisibleBeforeEnd = ::IsWindowVisible(outer) != FALSE;
        outer.EndDialog(IDOK);
        outerVisibleAfterEnd = ::IsWindowVisible(outer) != FALSE;
        ownerEnabledAfterEnd = ::IsWindowEnabled(owner) != FALSE;
        innerStillShown = ::IsWindowVisible(inner) != FALSE;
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
    EXPECT_EQ(outer.GetSafeHwnd(), nullptr);
}

// From inside a message box over two nested modal dialogs, every one of
// them ends with the given result, the innermost first.
TEST_F(ModalRunTest, EndEveryModalRunEndsNestedRunsAndTheMessageBox)
{
    RunDlg outer(&owner);
    RunDlg inner(&outer);
    std::vector<std::pair<std::string, INT_PTR>> returns;
    int boxesSeen = 0;

    ModalWatcher watcher("#32770", [&](HWND window) {
        if (!IsMessageBox(window)) return;  // one of the dialogs
        ++boxesSeen;
        CDialog::EndEveryModalRun(IDCANCEL);
    });
    outer.whileRunning = [&] { returns.emplace_back("inner dialog", inner.DoModal()); };
    inner.whileRunning = [&] { returns.emplace_back("message box", AfxMessageBox("Leave?", MB_OKCANCEL)); };
    returns.emplace_back("outer dialog", outer.DoModal());

    const std::vector<std::pair<std::string, INT_PTR>> expected{
        {"message box", IDCANCEL}, {"inner dialog", IDCANCEL}, {"outer dialog", IDCANCEL}};
    EXPECT_EQ(returns, expected);
    EXPECT_EQ(boxesSeen, 1);
    EXPECT_TRUE(::IsWindowEnabled(owner));
    EXPECT_EQ(outer.GetSafeHwnd(), nullptr);
    EXPECT_EQ(inner.GetSafeHwnd(), nullptr);
}

}  // namespace

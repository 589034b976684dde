// A window object deleted by its own handler is not touched afterwards.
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

// One object's storage, so that what happens to its bytes after the delete
// can be seen: the class's operator delete fills them with a pattern
// instead of giving them back.
alignas(std::max_align_t) unsigned char arena[4096];
bool arenaInUse = false;
size_t deletedSize = 0;
constexpr unsigned char freedPattern = 0xA5;

bool ArenaKeepsThePattern()
{
    return deletedSize != 0 &&
           std::all_of(arena, arena + deletedSize, [](unsigned char byte) { return byte == freedPattern; });
}

enum class Deletion { InCommand, InNestedMessage, InPostNcDestroy };

// A note on the heap whose delete button ends it in one of the ways the
// program's windows end.
class SelfDeletingDlg : public CMapped<SelfDeletingDlg, CDialog> {
public:
    static const MessageEntries messageEntries;

    static constexpr UINT nestedMessage = WM_APP + 11;

    explicit SelfDeletingDlg(Deletion how) : CMapped(IDD_NOTE), how_(how) {}

    static void* operator new(size_t size)
    {
        if (arenaInUse || size > sizeof arena) throw std::bad_alloc();
        arenaInUse = true;
        deletedSize = 0;
        return arena;
    }
    static void operator delete(void* object, size_t size)
    {
        std::memset(object, freedPattern, size);
        deletedSize = size;
        arenaInUse = false;
    }

protected:
    void PostNcDestroy() override
    {
        if (how_ == Deletion::InPostNcDestroy) delete this;
    }

private:
    void OnDelete()
    {
        switch (how_) {
        case Deletion::InCommand: delete this; break;
        case Deletion::InNestedMessage: SendMessage(nestedMessage); break;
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

const SelfDeletingDlg::MessageEntries SelfDeletingDlg::messageEntries = {
    Command<&SelfDeletingDlg::OnDelete>(IDC_NOTE_DELETE),
    WindowMessage<&SelfDeletingDlg::OnNested>(nestedMessage),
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
    auto* dialog = new SelfDeletingDlg(GetParam().how);
    ASSERT_TRUE(dialog->Create(IDD_NOTE));
    const HWND window = dialog->GetSafeHwnd();
    ::SetWindowPos(window, nullptr, 300, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    ::ShowWindow(window, SW_SHOWNA);
    const HWND button = ::GetDlgItem(window, IDC_NOTE_DELETE);
    ASSERT_NE(button, nullptr);

    ASSERT_TRUE(::PostMessageA(button, BM_CLICK, 0, 0));
    EXPECT_TRUE(PumpUntil([&] { return !::IsWindow(window); }));
    PumpPending();  // whatever the window's end left in the queue
    EXPECT_FALSE(arenaInUse);
    ASSERT_EQ(deletedSize, sizeof(SelfDeletingDlg));
    EXPECT_TRUE(ArenaKeepsThePattern()) << "the object's storage was written after its delete";
    EXPECT_EQ(CWnd::FromHandlePermanent(window), nullptr);
}

const DeletionRow deletionRows[] = {
    {"DeleteThisInTheCommandHandler", Deletion::InCommand},
    {"DeleteThisInAMessageTheCommandHandlerSends", Deletion::InNestedMessage},
    {"DestroyWindowThenDeleteThisInPostNcDestroy", Deletion::InPostNcDestroy},
};
INSTANTIATE_TEST_SUITE_P(Lifetime, DeletedByItsHandler, testing::ValuesIn(deletionRows), RowName<DeletionRow>);

}  // namespace

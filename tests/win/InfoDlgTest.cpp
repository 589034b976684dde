// The message information dialog: what it shows, where, in which colours,
// and how Enter, Esc and the close box end it.
#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DataExchange.h"
#include "InfoDlg.h"
#include "WinTestSupport.h"
#include "resource.h"

namespace {

constexpr char caption[] = "Message Information";

// The text the user's locale gives this date and time.
std::string UserLocaleText(const COleDateTime& time)
{
    SYSTEMTIME system{};
    system.wYear = static_cast<WORD>(time.GetYear());
    system.wMonth = static_cast<WORD>(time.GetMonth());
    system.wDay = static_cast<WORD>(time.GetDay());
    system.wHour = static_cast<WORD>(time.GetHour());
    system.wMinute = static_cast<WORD>(time.GetMinute());
    system.wSecond = static_cast<WORD>(time.GetSecond());
    char date[128] = {};
    char clock[128] = {};
    ::GetDateFormatA(LOCALE_USER_DEFAULT, 0, &system, nullptr, date, sizeof date);
    ::GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &system, nullptr, clock, sizeof clock);
    return std::string(date) + " " + clock;
}

enum class Closing { Enter, Escape, CloseBox };

const char* NameOf(Closing how)
{
    switch (how) {
    case Closing::Enter: return "Enter";
    case Closing::Escape: return "Esc";
    case Closing::CloseBox: return "close box";
    }
    return "?";
}

// Keys go where the user's keystrokes would: to the focused control, or to
// the dialog when the focus is elsewhere.
void Close(HWND dialog, Closing how)
{
    const HWND focus = ::GetFocus();
    const HWND target = focus != nullptr && (focus == dialog || ::IsChild(dialog, focus)) ? focus : dialog;
    switch (how) {
    case Closing::Enter: ::PostMessageA(target, WM_KEYDOWN, VK_RETURN, 1); break;
    case Closing::Escape: ::PostMessageA(target, WM_KEYDOWN, VK_ESCAPE, 1); break;
    case Closing::CloseBox: ::PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); break;
    }
}

// What the dialog showed, read from inside its modal loop.
struct Shown {
    std::string sender;
    std::string received;
    RECT rect{};
    HWND owner = nullptr;
    bool fieldsReadOnly = false;
    bool hiddenFieldShown = true;
};

bool IsReadOnly(HWND edit)
{
    return (::GetWindowLongA(edit, GWL_STYLE) & ES_READONLY) != 0;
}

Shown Read(HWND dialog)
{
    Shown shown;
    shown.sender = TextOf(::GetDlgItem(dialog, IDC_INFO_SENDER));
    shown.received = TextOf(::GetDlgItem(dialog, IDC_INFO_RECEIVED));
    ::GetWindowRect(dialog, &shown.rect);
    shown.owner = ::GetWindow(dialog, GW_OWNER);
    shown.fieldsReadOnly = IsReadOnly(::GetDlgItem(dialog, IDC_INFO_SENDER)) && IsReadOnly(::GetDlgItem(dialog, IDC_INFO_RECEIVED));
    shown.hiddenFieldShown = ::IsWindowVisible(::GetDlgItem(dialog, IDC_INFO_UNUSED)) != FALSE;
    return shown;
}

class InfoDialogTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ownerWindow.CreateEx(0, AfxRegisterWndClass(0), "note", WS_POPUP | WS_CAPTION | WS_VISIBLE,
                                         150, 120, 500, 400, nullptr, nullptr));
    }

    // Runs the dialog, with the owner window active as a note is when the
    // user clicks its logo, and, once it shows, reads it and closes it `how`. A
    // message box that comes up instead is recorded, answered with OK, and
    // the dialog (if it is still open) then gets Esc.
    INT_PTR Run(CInfoDlg& dialog, Closing how)
    {
        // Other programs' windows may have taken the activation meanwhile.
        ::SetForegroundWindow(ownerWindow);
        ::SetActiveWindow(ownerWindow);
        ModalWatcher watcher("#32770", [&](HWND window) {
            if (TextOf(window) == caption) {
                infoWindow = window;
                shown = Read(window);
                Close(window, how);
            } else {
                boxTexts.push_back(TextOf(::GetDlgItem(window, 0xFFFF)));
                ::PostMessageA(window, WM_COMMAND, IDOK, 0);
                Close(infoWindow, Closing::Escape);
            }
        });
        return dialog.DoModal();
    }

    CWnd ownerWindow;
    HWND infoWindow = nullptr;
    Shown shown;
    std::vector<std::string> boxTexts;
};

TEST_F(InfoDialogTest, StartsEmptyAtTheTimeOfConstruction)
{
    const COleDateTime before = COleDateTime::GetCurrentTime();
    CInfoDlg dialog;
    const COleDateTime after = COleDateTime::GetCurrentTime();
    EXPECT_TRUE(dialog.sender.IsEmpty());
    EXPECT_TRUE(dialog.received == before || dialog.received == after);
}

TEST_F(InfoDialogTest, ShowsTheGivenSenderAndTimeCentredOverItsOwner)
{
    const struct {
        const char* sender;
        COleDateTime received;
        std::string expected;
    } cases[] = {
        {"alice   ", {2001, 2, 3, 4, 5, 6}, UserLocaleText({2001, 2, 3, 4, 5, 6})},
        {" bob", {2031, 12, 24, 18, 30, 0}, UserLocaleText({2031, 12, 24, 18, 30, 0})},
        {"carol", {1066, 10, 14, 9, 0, 0}, "1066-10-14 09:00:00"},
        {"", {2024, 2, 30, 0, 0, 0}, COleDateTime::invalidText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        CInfoDlg dialog;
        dialog.sender = c.sender;
        dialog.received = c.received;
        Run(dialog, Closing::Escape);
        EXPECT_EQ(shown.sender, c.sender);
        EXPECT_EQ(shown.received, c.expected);
        EXPECT_TRUE(shown.fieldsReadOnly);
        EXPECT_FALSE(shown.hiddenFieldShown);

        EXPECT_EQ(shown.owner, ownerWindow.GetSafeHwnd());
        RECT owner;
        ownerWindow.GetWindowRect(&owner);
        EXPECT_LE(std::abs((shown.rect.left + shown.rect.right) - (owner.left + owner.right)), 1);
        EXPECT_LE(std::abs((shown.rect.top + shown.rect.bottom) - (owner.top + owner.bottom)), 1);
    }
}

// Every way out closes the dialog at once, an invalid time included: the
// read-only fields are not read back.
TEST_F(InfoDialogTest, EnterEscAndTheCloseBoxEndIt)
{
    const COleDateTime validTime(2001, 2, 3, 4, 5, 6);
    const COleDateTime invalidTime(2024, 2, 30, 0, 0, 0);
    const struct {
        COleDateTime received;
        Closing how;
        INT_PTR result;
    } cases[] = {
        {validTime, Closing::Enter, IDOK},
        {validTime, Closing::Escape, IDCANCEL},
        {validTime, Closing::CloseBox, IDCANCEL},
        {invalidTime, Closing::Enter, IDOK},
        {invalidTime, Closing::Escape, IDCANCEL},
        {invalidTime, Closing::CloseBox, IDCANCEL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << NameOf(c.how) << (c.received == validTime ? ", valid" : ", invalid"));
        boxTexts.clear();
        CInfoDlg dialog;
        dialog.sender = "alice   ";
        dialog.received = c.received;
        EXPECT_EQ(Run(dialog, c.how), c.result);
        EXPECT_TRUE(boxTexts.empty());
        // Reading back changes nothing.
        EXPECT_EQ(dialog.sender, "alice   ");
        EXPECT_EQ(dialog.received, c.received);
        EXPECT_TRUE(ownerWindow.IsWindowVisible() && ::IsWindowEnabled(ownerWindow));
    }
}

TEST_F(InfoDialogTest, AnswersEveryColourRequestInBlueOnPaleYellow)
{
    const UINT requests[] = {WM_CTLCOLORDLG, WM_CTLCOLORSTATIC, WM_CTLCOLOREDIT, WM_CTLCOLORBTN};
    CInfoDlg dialog;
    ASSERT_TRUE(dialog.Create(IDD_INFO));
    const HWND control = dialog.GetDlgItem(IDC_INFO_RECEIVED);
    const HDC dc = ::CreateCompatibleDC(nullptr);
    for (const UINT request : requests) {
        SCOPED_TRACE(testing::Message() << "message " << request);
        ::SetBkColor(dc, RGB(1, 2, 3));
        ::SetTextColor(dc, RGB(4, 5, 6));
        const LRESULT brush =
            dialog.SendMessage(request, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control));
        EXPECT_EQ(reinterpret_cast<HBRUSH>(brush), dialog.BackgroundBrush());
        EXPECT_EQ(::GetBkColor(dc), RGB(255, 255, 175));
        EXPECT_EQ(::GetTextColor(dc), RGB(0, 0, 255));
    }
    ::DeleteDC(dc);
}

// The framework's reading of a date and time, in a dialog whose time field
// the user can edit: a text that reads is stored; one that does not is
// refused with the framework's message, the value stays, and the dialog
// stays open.
class TimeFieldDlg : public CDialog {
public:
    TimeFieldDlg() : CDialog(IDD_INFO) {}
    COleDateTime time{2001, 2, 3, 4, 5, 6};

protected:
    void DoDataExchange(CDataExchange* dx) override { DDX_Text(dx, IDC_INFO_RECEIVED, time); }
};

TEST(DateTimeExchange, StoresWhatReadsAndRefusesWhatDoesNot)
{
    const struct {
        const char* typed;
        INT_PTR result;
        COleDateTime stored;
        std::vector<std::string> boxes;
    } cases[] = {
        {"2002-05-17 10:20:30", IDOK, {2002, 5, 17, 10, 20, 30}, {}},
        {"not a date", IDCANCEL, {2001, 2, 3, 4, 5, 6}, {ddxDateTimeFailureText}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        TimeFieldDlg dialog;
        HWND shown = nullptr;
        std::vector<std::string> boxes;
        bool openBehindBox = false;
        ModalWatcher watcher("#32770", [&](HWND window) {
            if (shown == nullptr) {
                shown = window;
                ::SetDlgItemTextA(window, IDC_INFO_RECEIVED, c.typed);
                ::PostMessageA(window, WM_COMMAND, IDOK, 0);
                return;
            }
            boxes.push_back(TextOf(::GetDlgItem(window, 0xFFFF)));
            openBehindBox = ::IsWindowVisible(shown) != FALSE;
            ::PostMessageA(window, WM_COMMAND, IDOK, 0);
            ::PostMessageA(shown, WM_COMMAND, IDCANCEL, 0);
        });
        EXPECT_EQ(dialog.DoModal(), c.result);
        EXPECT_EQ(dialog.time, c.stored);
        EXPECT_EQ(boxes, c.boxes);
        EXPECT_EQ(openBehindBox, !c.boxes.empty());
    }
}

}  // namespace

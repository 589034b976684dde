// The drag handle: moving its window by mouse moves with the left button
// held, and its colour answers.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DragButton.h"
#include "Dialog.h"
#include "WinTestSupport.h"
#include "resource.h"

// SIZE lives in the global namespace, where the assertions look for these.
static bool operator==(SIZE a, SIZE b)
{
    return a.cx == b.cx && a.cy == b.cy;
}
static std::ostream& operator<<(std::ostream& out, SIZE s)
{
    return out << s.cx << 'x' << s.cy;
}

namespace {

constexpr COLORREF paleYellow = RGB(255, 255, 175);
constexpr COLORREF grey = RGB(100, 100, 100);

// An owner like the note: the note's template, its hand button bound to a
// CDragButton that the owner switches on while it initialises. It records
// the commands and the buttons' colour requests that reach it.
class HandleOwner : public CMapped<HandleOwner, CDialog> {
public:
    static const MessageEntries messageEntries;

    explicit HandleOwner(int enableDrag = 1) : CMapped(IDD_NOTE), enableDrag_(enableDrag) {}

    // Makes the window and shows it, away from the screen's corner.
    bool Open()
    {
        if (!Create(IDD_NOTE)) return false;
        ::SetWindowPos(GetSafeHwnd(), nullptr, 300, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        ShowWindow(SW_SHOWNA);
        return true;
    }

    CDragButton handle;
    CBrush ownerBrush{paleYellow};
    std::vector<UINT> commands;  // button clicks
    std::vector<HWND> buttonColourRequests;

protected:
    void DoDataExchange(CDataExchange* dx) override { DDX_Control(dx, IDC_DRAG, handle); }
    BOOL OnInitDialog() override
    {
        handle.dragEnabled = enableDrag_;
        CDialog::OnInitDialog();
        handle.SetIcon(::LoadIconA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDI_DRAGHAND)));
        return TRUE;
    }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) commands.push_back(LOWORD(wParam));
        if (message == WM_CTLCOLORBTN) buttonColourRequests.push_back(reinterpret_cast<HWND>(lParam));
        return CDialog::WindowProc(message, wParam, lParam);
    }

private:
    HBRUSH OnCtlColor(HDC dc, HWND, UINT)
    {
        ::SetBkColor(dc, paleYellow);
        return ownerBrush;
    }

    int enableDrag_;
};

const HandleOwner::MessageEntries HandleOwner::messageEntries = {
    CtlColor<&HandleOwner::OnCtlColor>(),
};

// The same owner without a colour handler of its own.
class PlainOwner : public HandleOwner {
protected:
    const MessageMap* GetMessageMap() const override { return CDialog::ClassMessageMap(); }
};

RECT RectOf(HWND window)
{
    RECT rect;
    ::GetWindowRect(window, &rect);
    return rect;
}

POINT TopLeftOf(HWND window)
{
    const RECT rect = RectOf(window);
    return {rect.left, rect.top};
}

SIZE SizeOf(HWND window)
{
    const RECT rect = RectOf(window);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

// The move message the handle gets for the cursor at `screen`: in the
// handle's client coordinates, as the platform sends it.
void MoveCursor(CDragButton& handle, POINT screen, WPARAM keys)
{
    POINT client = screen;
    ::ScreenToClient(handle, &client);
    handle.SendMessage(WM_MOUSEMOVE, keys, MAKELPARAM(client.x, client.y));
}

// Where the window's top-left corner belongs while the cursor drags it: 10
// pixels left of and above the cursor, so that the hand stays under it.
POINT TenUpAndLeftOf(POINT cursor)
{
    return {cursor.x - 10, cursor.y - 10};
}

TEST(DragButton, StartsSwitchedOffWithItsGreyBrush)
{
    CDragButton handle;
    EXPECT_EQ(handle.dragEnabled, 0);
    LOGBRUSH brush{};
    ASSERT_NE(::GetObjectA(handle.HandleBrush(), sizeof brush, &brush), 0);
    EXPECT_EQ(brush.lbStyle, static_cast<UINT>(BS_SOLID));
    EXPECT_EQ(brush.lbColor, grey);
}

TEST(DragButton, MovesOnlyWithTheLeftButtonHeldAndDraggingOn)
{
    const struct {
        int dragEnabled;
        WPARAM keys;
        bool moves;
    } cases[] = {
        {1, MK_LBUTTON, true},
        {1, MK_LBUTTON | MK_SHIFT | MK_CONTROL, true},
        {1, 0, false},
        {1, MK_RBUTTON, false},
        {1, MK_MBUTTON | MK_SHIFT, false},
        {0, MK_LBUTTON, false},
        {0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "dragEnabled " << c.dragEnabled << ", keys " << c.keys);
        HandleOwner owner(c.dragEnabled);
        ASSERT_TRUE(owner.Open());
        const POINT before = TopLeftOf(owner);
        const POINT cursor = {before.x + 41, before.y + 27};
        MoveCursor(owner.handle, cursor, c.keys);
        EXPECT_EQ(TopLeftOf(owner), c.moves ? TenUpAndLeftOf(cursor) : before);
    }
}

// Wherever the cursor goes, and however the handle was pressed, the
// window's corner stays 10 pixels up and left of it, and its size stays.
TEST(DragButton, KeepsTheCornerTenPixelsUpAndLeftOfTheCursor)
{
    const int screenWidth = ::GetSystemMetrics(SM_CXSCREEN);
    const int screenHeight = ::GetSystemMetrics(SM_CYSCREEN);
    const POINT cursors[] = {
        {400, 300},
        {401, 300},
        {401, 300},  // a repeated move at one position
        {401, 300},
        {120, 90},   // up and left of where the handle was: negative client coordinates
        {0, 0},      // at the screen's corners the window lies mostly off-screen
        {screenWidth - 1, screenHeight - 1},
        {700, 500},
    };
    HandleOwner owner;
    ASSERT_TRUE(owner.Open());
    const SIZE size = SizeOf(owner);
    for (const POINT cursor : cursors) {
        SCOPED_TRACE(testing::Message() << "cursor " << cursor);
        MoveCursor(owner.handle, cursor, MK_LBUTTON);
        EXPECT_EQ(TopLeftOf(owner), TenUpAndLeftOf(cursor));
        EXPECT_EQ(SizeOf(owner), size);
    }
}

// A placement wholly off the screen is brought back into view by the
// platform; the window keeps its size either way.
TEST(DragButton, KeepsItsSizeWhenDraggedFarOffTheScreen)
{
    const POINT cursors[] = {{-3000, -2000}, {20000, 15000}, {-30000, 30000}};
    HandleOwner owner;
    ASSERT_TRUE(owner.Open());
    const SIZE size = SizeOf(owner);
    const RECT screen = {0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    for (const POINT cursor : cursors) {
        SCOPED_TRACE(testing::Message() << "cursor " << cursor);
        MoveCursor(owner.handle, cursor, MK_LBUTTON);
        EXPECT_EQ(SizeOf(owner), size);
        RECT visible;
        const RECT window = RectOf(owner);
        EXPECT_TRUE(::IntersectRect(&visible, &window, &screen));
    }
}

TEST(DragButton, AClickWithoutMovementMovesNothing)
{
    HandleOwner owner;
    ASSERT_TRUE(owner.Open());
    const POINT before = TopLeftOf(owner);
    const LPARAM onHandle = MAKELPARAM(5, 5);
    owner.handle.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, onHandle);
    owner.handle.SendMessage(WM_LBUTTONUP, 0, onHandle);
    PumpUntil([&] { return !owner.commands.empty(); }, 2000);
    EXPECT_EQ(owner.commands, std::vector<UINT>{IDC_DRAG});  // the click reaches the owner, which ignores it
    EXPECT_EQ(TopLeftOf(owner), before);
}

TEST(DragButton, WithoutAParentWindowNothingMoves)
{
    const HWND button = ::CreateWindowExA(0, "Button", "", WS_POPUP | WS_VISIBLE | BS_PUSHBUTTON, 50, 60, 30, 20,
                                          nullptr, nullptr, ::GetModuleHandleA(nullptr), nullptr);
    CDragButton handle;
    ASSERT_TRUE(handle.SubclassWindow(button));
    handle.dragEnabled = 1;
    MoveCursor(handle, {500, 400}, MK_LBUTTON);
    EXPECT_EQ(TopLeftOf(button), (POINT{50, 60}));
}

// A real drag through the X server: press on the handle, move, release.
// Tests run side by side on one screen, so this owner sits on top of
// theirs, away from where they put their windows.
TEST(DragButton, FollowsARealDragOfTheMouse)
{
    if (!HostProgramExists("/usr/bin/xdotool")) GTEST_SKIP() << "no xdotool on this machine";
    HandleOwner owner;
    ASSERT_TRUE(owner.Open());
    ::SetWindowPos(owner, HWND_TOPMOST, 900, 650, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    PumpFor(100);
    RECT handleRect = RectOf(owner.handle);
    const POINT press = {handleRect.left + 8, handleRect.top + 6};
    const POINT release = {press.x + 150, press.y + 90};
    const std::string command = "/usr/bin/xdotool mousemove " + std::to_string(press.x) + " " +
                                std::to_string(press.y) + " mousedown 1 mousemove " +
                                std::to_string(press.x + 70) + " " + std::to_string(press.y + 40) +
                                " mousemove " + std::to_string(release.x) + " " + std::to_string(release.y) +
                                " mouseup 1";
    // Done once the button is up again with the cursor where it was let go.
    const bool dropped = RunHostCommand(command, [&] {
        return CursorPos() == release && (::GetAsyncKeyState(VK_LBUTTON) & 0x8000) == 0 &&
               TopLeftOf(owner) == TenUpAndLeftOf(release);
    });
    EXPECT_TRUE(dropped) << "corner " << TopLeftOf(owner) << ", cursor " << CursorPos() << ", released at "
                         << release;
}

TEST(DragButton, AnswersColourRequestsSentToItselfInGrey)
{
    const UINT requests[] = {WM_CTLCOLORBTN, WM_CTLCOLORSTATIC, WM_CTLCOLOREDIT, WM_CTLCOLORDLG};
    HandleOwner owner;
    ASSERT_TRUE(owner.Open());
    const HDC dc = ::CreateCompatibleDC(nullptr);
    for (const UINT request : requests) {
        SCOPED_TRACE(testing::Message() << "message " << request);
        ::SetBkColor(dc, RGB(1, 2, 3));
        const LRESULT brush = owner.handle.SendMessage(request, reinterpret_cast<WPARAM>(dc),
                                                       reinterpret_cast<LPARAM>(owner.handle.GetSafeHwnd()));
        EXPECT_EQ(reinterpret_cast<HBRUSH>(brush), owner.handle.HandleBrush());
        EXPECT_EQ(::GetBkColor(dc), grey);
    }
    ::DeleteDC(dc);
}

// The button's own request goes to its owner, and the owner's answer (or
// the platform's, for an owner without one) stands: it is never handed on
// to the handle.
TEST(DragButton, TheOwnerAnswersTheButtonsOwnColourRequest)
{
    const HDC dc = ::CreateCompatibleDC(nullptr);
    {
        HandleOwner owner;
    ASSERT_TRUE(owner.Open());
        ::SetBkColor(dc, RGB(1, 2, 3));
        const LRESULT brush = owner.SendMessage(WM_CTLCOLORBTN, reinterpret_cast<WPARAM>(dc),
                                                reinterpret_cast<LPARAM>(owner.handle.GetSafeHwnd()));
        EXPECT_EQ(reinterpret_cast<HBRUSH>(brush), static_cast<HBRUSH>(owner.ownerBrush));
        EXPECT_EQ(::GetBkColor(dc), paleYellow);
    }
    {
        PlainOwner owner;
        ASSERT_TRUE(owner.Open());
        ::SetBkColor(dc, RGB(1, 2, 3));
        const LRESULT brush = owner.SendMessage(WM_CTLCOLORBTN, reinterpret_cast<WPARAM>(dc),
                                                reinterpret_cast<LPARAM>(owner.handle.GetSafeHwnd()));
        EXPECT_NE(reinterpret_cast<HBRUSH>(brush), owner.handle.HandleBrush());
        EXPECT_NE(::GetBkColor(dc), grey);
    }
    ::DeleteDC(dc);
}

TEST(DragButton, PaintingAsksTheOwnerForColours)
{
    HandleOwner owner;
    ASSERT_TRUE(owner.Open());
    owner.buttonColourRequests.clear();
    ::RedrawWindow(owner.handle, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    EXPECT_NE(std::find(owner.buttonColourRequests.begin(), owner.buttonColourRequests.end(), owner.handle.GetSafeHwnd()),
              owner.buttonColourRequests.end());
}

}  // namespace

#include "DragButton.h"

const CDragButton::MessageEntries CDragButton::messageEntries = {
    CtlColor<&CDragButton::OnCtlColor>(),
    MouseMove<&CDragButton::OnMouseMove>(),
};

// Only colour requests sent to the handle itself arrive here; the ones the
// button makes when it paints go to the owner, which keeps the colours
// around the handle its own.
HBRUSH CDragButton::OnCtlColor(HDC dc, HWND control, UINT kind)
{
    CWnd::OnCtlColor(dc, control, kind);
    ::SetBkColor(dc, palette::handleGrey);
    return handleBrush_;
}

// The new place depends only on where the cursor is now, so repeated moves
// at one position (sent when a window moves under a resting cursor) leave
// the window where it is. The button captures the mouse while pressed, so
// moves keep coming when the cursor leaves it.
void CDragButton::OnMouseMove(UINT flags, POINT point)
{
    // The button keeps its pressed and released look.
    Default();
    if (dragEnabled == 0 || (flags & MK_LBUTTON) == 0) return;
    CWnd* parent = GetParent();
    if (parent == nullptr) return;

    ClientToScreen(&point);
    WINDOWPLACEMENT placement;
    parent->GetWindowPlacement(&placement);
    RECT& rect = placement.rcNormalPosition;
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    rect.left = point.x - grabOffset;
    rect.top = point.y - grabOffset;
    rect.right = rect.left + width;
    rect.bottom = rect.top + height;
    parent->SetWindowPlacement(&placement);
}

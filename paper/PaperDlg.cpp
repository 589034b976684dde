/*
 * Answers colour requests with one paper brush and one ink per dialog, and offers derived dialogs
 * helpers that set button icons, stretch a control and switch dragging on.
 */
#include "PaperDlg.h"

#include "Button.h"
#include "DragButton.h"
#include "Instance.h"
#include "resource.h"

CPaperDlg::CPaperDlg(UINT templateId, CWnd* parent, COLORREF ink) : CMapped(templateId, parent), ink_(ink) {}

const CPaperDlg::MessageEntries CPaperDlg::messageEntries = {
    CtlColor<&CPaperDlg::OnCtlColor>(),
};

HBRUSH CPaperDlg::OnCtlColor(HDC dc, HWND control, UINT kind)
{
    CDialog::OnCtlColor(dc, control, kind);
    ::SetBkColor(dc, palette::paper);
    ::SetTextColor(dc, ink_);
    return backgroundBrush_;
}

void CPaperDlg::SetButtonIcon(int controlId, UINT iconId)
{
    CButton::SetIcon(GetDlgItem(controlId), ::LoadIconA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(iconId)));
}

void CPaperDlg::StretchToClientCorner(int controlId, int clientWidth, int clientHeight)
{
    const HWND control = GetDlgItem(controlId);
    if (control == nullptr) return;  // the first sizes come before the controls
    // GetWindowRect gives screen coordinates while MoveWindow places a child within its parent's
    // client area, so both corners are converted; with left at 10 and a client width of 200 the
    // control becomes 190 wide.
    RECT rect;
    ::GetWindowRect(control, &rect);
    ::MapWindowPoints(nullptr, GetSafeHwnd(), reinterpret_cast<POINT*>(&rect), 2);
    ::MoveWindow(control, rect.left, rect.top, clientWidth - rect.left, clientHeight - rect.top, TRUE);
}

void CPaperDlg::ArmDragHandle(CDragButton& handle)
{
    SetButtonIcon(IDC_DRAG, IDI_DRAGHAND);
    handle.dragEnabled = 1;
}

#include "PaperDlg.h"

#include "DragButton.h"
#include "Instance.h"
#include "resource.h"

CPaperDlg::CPaperDlg(UINT templateId, CWnd* parent, COLORREF ink) : CDialog(templateId, parent), ink_(ink) {}

const MessageMap* CPaperDlg::ClassMessageMap()
{
    static constexpr MessageMapEntry entries[] = {
        Map::CtlColor<&CPaperDlg::OnCtlColor>(),
    };
    static const MessageMap map{CDialog::ClassMessageMap(), entries};
    return &map;
}

HBRUSH CPaperDlg::OnCtlColor(HDC dc, HWND control, UINT kind)
{
    CDialog::OnCtlColor(dc, control, kind);
    ::SetBkColor(dc, palette::paper);
    ::SetTextColor(dc, ink_);
    return backgroundBrush_;
}

void CPaperDlg::SetButtonIcon(int controlId, UINT iconId)
{
    const HICON icon = ::LoadIconA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(iconId));
    ::SendMessageA(GetDlgItem(controlId), BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(icon));
}

void CPaperDlg::StretchToClientCorner(int controlId, int clientWidth, int clientHeight)
{
    const HWND control = GetDlgItem(controlId);
    if (control == nullptr) return;  // the first sizes come before the controls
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

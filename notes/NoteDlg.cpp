#include "NoteDlg.h"

int g_noteCount = 0;

CNoteDlg::CNoteDlg(CWnd* parent) : CDialog(IDD_NOTE, parent) {}

const MessageMap* CNoteDlg::ClassMessageMap()
{
    static constexpr MessageMapEntry entries[] = {
        Map::CtlColor<&CNoteDlg::OnCtlColor>(),
    };
    static const MessageMap map{CDialog::ClassMessageMap(), entries};
    return &map;
}

void CNoteDlg::DoDataExchange(CDataExchange* dx)
{
    DDX_Text(dx, IDC_TEXT, text);
}

BOOL CNoteDlg::OnInitDialog()
{
    PlaceAtNextCascadePosition();
    CDialog::OnInitDialog();
    SetWindowText("A Memotak");
    return TRUE;
}

// New notes fill columns of 15 positions 25 pixels apart, the columns 30
// pixels apart, starting again at the corner after the 100th.
void CNoteDlg::PlaceAtNextCascadePosition()
{
    if (++g_noteCount > 100) g_noteCount = 0;
    const int step = g_noteCount;
    WINDOWPLACEMENT placement;
    GetWindowPlacement(&placement);
    RECT& rect = placement.rcNormalPosition;
    rect.top += (step % 15) * 25;
    rect.bottom += (step % 15) * 25;
    rect.left += (step / 15) * 30;
    rect.right += (step / 15) * 30;
    // A window that is neither minimised nor maximised reports
    // SW_SHOWNORMAL, so this also shows the note.
    SetWindowPlacement(&placement);
}

HBRUSH CNoteDlg::OnCtlColor(HDC dc, HWND control, UINT kind)
{
    CDialog::OnCtlColor(dc, control, kind);
    ::SetBkColor(dc, RGB(255, 255, 175));
    ::SetTextColor(dc, RGB(0, 0, 200));
    return backgroundBrush;
}

#include "NoteDlg.h"

#include "NoteList.h"

CNoteDlg::CNoteDlg(CWnd* parent) : CPaperDlg(IDD_NOTE, parent, palette::noteInk) {}

const MessageMap* CNoteDlg::ClassMessageMap()
{
    static const MessageMap map{CPaperDlg::ClassMessageMap()};
    return &map;
}

void CNoteDlg::DoDataExchange(CDataExchange* dx)
{
    DDX_Text(dx, IDC_NOTE_TEXT, text);
}

BOOL CNoteDlg::OnInitDialog()
{
    PlaceAtCascadeStep(noteList != nullptr ? noteList->NextCascadeStep() : 0);
    CDialog::OnInitDialog();
    SetWindowText("A Memotak");
    return TRUE;
}

// New notes fill columns of 15 positions 25 pixels apart, the columns 30
// pixels apart, starting again at the corner after the 100th.
void CNoteDlg::PlaceAtCascadeStep(int step)
{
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

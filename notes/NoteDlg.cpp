#include "NoteDlg.h"

#include "ComposeDlg.h"
#include "InfoDlg.h"
#include "NoteList.h"
#include "ServerSocket.h"

CNoteDlg::CNoteDlg(CServerSocket& serverSocket, CNoteList& noteList, CWnd* parent)
    : CMapped(IDD_NOTE, parent, palette::noteInk), serverSocket_(serverSocket), noteList_(noteList)
{
}

const CNoteDlg::MessageEntries CNoteDlg::messageEntries = {
    Command<&CNoteDlg::OnDelete>(IDC_NOTE_DELETE),
    Command<&CNoteDlg::OnHide>(IDC_NOTE_HIDE),
    Size<&CNoteDlg::OnSize>(),
    CommandNotify<&CNoteDlg::OnTextChange>(IDC_NOTE_TEXT, EN_CHANGE),
    Command<&CNoteDlg::OnInfo>(IDC_NOTE_LOGO),
    Command<&CNoteDlg::OnReply>(IDC_NOTE_REPLY),
    Timer<&CNoteDlg::OnTimer>(connectionTimerId),
    WindowMessage<&CNoteDlg::OnWindowPosChanged>(WM_WINDOWPOSCHANGED),
    WindowMessage<&CNoteDlg::OnActivate>(WM_ACTIVATE),
    WindowMessage<&CNoteDlg::OnRestack>(restackMessage),
};

void CNoteDlg::DoDataExchange(CDataExchange* dx)
{
    DDX_Control(dx, IDC_DRAG, dragButton_);
    DDX_Text(dx, IDC_NOTE_TEXT, text);
}

BOOL CNoteDlg::OnInitDialog()
{
    // A space meant for a compose dialog must not press this note's reply
    // button, nor a typed text go astray.
    quiet_ = CDialog::ModalWindowHasKeyboard();
    PlaceAtCascadeStep(noteList_.NextCascadeStep());
    CDialog::OnInitDialog();
    SetTimer(connectionTimerId, connectionTimerPeriod);
    SetWindowText("A Memotak");
    SetButtonIcon(IDC_NOTE_DELETE, IDI_DELETE);
    SetButtonIcon(IDC_NOTE_REPLY, IDI_REPLY);
    SetButtonIcon(IDC_NOTE_HIDE, IDI_HIDE);
    ArmDragHandle(dragButton_);
    FitScrollBar();
    // Otherwise the focus goes to the first tab stop, the reply button.
    return quiet_ ? FALSE : TRUE;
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
    // SW_SHOWNORMAL, so this also shows the note, activated unless the
    // user is typing elsewhere in the program.
    if (quiet_) placement.showCmd = SW_SHOWNOACTIVATE;
    SetWindowPlacement(&placement);
}

void CNoteDlg::OnTimer()
{
    if (serverSocket_.connected == connectedMirror_) return;
    connectedMirror_ = serverSocket_.connected;
    ::EnableWindow(GetDlgItem(IDC_NOTE_REPLY), connectedMirror_);
    ::EnableWindow(GetDlgItem(IDC_NOTE_DELETE), connectedMirror_);
}

LRESULT CNoteDlg::OnWindowPosChanged(WPARAM, LPARAM lParam)
{
    const UINT flags = reinterpret_cast<const WINDOWPOS*>(lParam)->flags;
    const LRESULT result = Default();
    if ((flags & SWP_NOZORDER) == 0 || (flags & SWP_SHOWWINDOW) != 0) CDialog::KeepUncoveredWindowsAbove(GetSafeHwnd());
    return result;
}

// The keyboard goes to the note after its activation: once it has, the
// windows it must not cover are put back above it on the display too.
LRESULT CNoteDlg::OnActivate(WPARAM state, LPARAM)
{
    const LRESULT result = Default();
    if (LOWORD(state) != WA_INACTIVE) PostMessage(restackMessage);
    return result;
}

LRESULT CNoteDlg::OnRestack(WPARAM, LPARAM)
{
    CDialog::RestackUncoveredWindowsAbove(GetSafeHwnd());
    return 0;
}

void CNoteDlg::OnDelete()
{
    serverSocket_.DeleteMessage(id);
    // Deletes this object: nothing of the note may be touched after it.
    noteList_.RemoveNote(this);
}

void CNoteDlg::OnHide()
{
    ShowWindow(SW_MINIMIZE);
}

void CNoteDlg::OnCancel()
{
    OnHide();
}

// Every minimisation, whatever its source (the hide button, Esc, the
// desktop's minimise-all), leaves the note hidden.
void CNoteDlg::OnSize(UINT sizeType, int clientWidth, int clientHeight)
{
    if (sizeType == SIZE_MINIMIZED) {
        ShowWindow(SW_HIDE);
        return;
    }
    Default();
    StretchToClientCorner(IDC_NOTE_TEXT, clientWidth, clientHeight);
    FitScrollBar();
}

void CNoteDlg::OnTextChange()
{
    FitScrollBar();
}

// The bar is taken away first, so that the lines are counted at the width
// the text has without it; it comes back when they do not fit the height.
void CNoteDlg::FitScrollBar()
{
    const HWND edit = GetDlgItem(IDC_NOTE_TEXT);
    if (edit == nullptr) return;  // the first sizes come before the controls
    ::ShowScrollBar(edit, SB_VERT, FALSE);
    RECT area;
    ::SendMessageA(edit, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&area));
    const HDC dc = ::GetDC(edit);
    const HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageA(edit, WM_GETFONT, 0, 0)));
    TEXTMETRICA metrics{};
    ::GetTextMetricsA(dc, &metrics);
    ::SelectObject(dc, old);
    ::ReleaseDC(edit, dc);
    const auto lines = static_cast<LONG>(::SendMessageA(edit, EM_GETLINECOUNT, 0, 0));
    const bool overflows = metrics.tmHeight > 0 && lines * metrics.tmHeight > area.bottom - area.top;
    if (overflows) {
        ::ShowScrollBar(edit, SB_VERT, TRUE);
        return;
    }
    // With no bar, nothing could bring back lines scrolled out of sight.
    const auto first = static_cast<LONG>(::SendMessageA(edit, EM_GETFIRSTVISIBLELINE, 0, 0));
    if (first > 0) ::SendMessageA(edit, EM_LINESCROLL, 0, -first);
}

void CNoteDlg::OnInfo()
{
    CInfoDlg info;
    info.sender = sender;
    info.received = received;
    info.DoModal();
}

void CNoteDlg::OnReply()
{
    // The note keeps the trimmed name, also when the reply is given up.
    sender.TrimRight();
    ComposeAndSend(serverSocket_, sender);
}

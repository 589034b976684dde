#include "ComposeDlg.h"

#include "Afx.h"
#include "Instance.h"
#include "Protocol.h"
#include "ServerSocket.h"

CComposeDlg::CComposeDlg(CWnd* parent) : CMapped(IDD_COMPOSE, parent, palette::noteInk) {}

CComposeDlg::~CComposeDlg()
{
    StopWaitingForUserList();
}

const CComposeDlg::MessageEntries CComposeDlg::messageEntries = {
    Command<&CComposeDlg::OnSendCommand>(IDC_COMPOSE_SEND),
    Timer<&CComposeDlg::OnTimer>(userListTimerId),
    Size<&CComposeDlg::OnSize>(),
};

void CComposeDlg::DoDataExchange(CDataExchange* dx)
{
    DDX_Control(dx, IDC_COMPOSE_RECIPIENT, recipientList_);
    DDX_Control(dx, IDC_DRAG, dragButton_);
    DDX_Text(dx, IDC_COMPOSE_TEXT, text);
    DDV_MaxChars(dx, text, maxTextLength);
}

BOOL CComposeDlg::OnInitDialog()
{
    accelerators_ = ::LoadAcceleratorsA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(IDR_COMPOSE_KEYS));
    statusImages_.Create(16, 16, ILC_COLOR8, 3, 3);
    for (const UINT icon : {IDI_STATUS0, IDI_STATUS1, IDI_STATUS2}) {
        statusImages_.Add(::LoadIconA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(icon)));
    }
    // Asked for before the controls are filled: the reply may come at once.
    serverSocket->RequestUserList();
    serverSocket->AddUserListReader();
    waitingForUserList_ = true;

    CDialog::OnInitDialog();
    recipientList_.SetImageList(statusImages_);
    SetButtonIcon(IDCANCEL, IDI_DELETE);
    SetButtonIcon(IDC_COMPOSE_SEND, IDI_NEWMESSAGE);
    SetTimer(userListTimerId, userListTimerPeriod);
    ArmDragHandle(dragButton_);
    return TRUE;  // the focus goes to the first tab stop, the text
}

BOOL CComposeDlg::PreTranslateMessage(MSG* message)
{
    // Ctrl+Enter sends from any control, before the text takes the key.
    if (accelerators_ != nullptr && ::TranslateAcceleratorA(GetSafeHwnd(), accelerators_, message)) return TRUE;
    return CDialog::PreTranslateMessage(message);
}

void CComposeDlg::OnSendCommand()
{
    OnOK();
}

void CComposeDlg::OnOK()
{
    const int selected = recipientList_.GetCurSel();
    chosenTo = selected >= 0 ? recipientList_.GetItemText(selected) : CString();
    if (chosenTo.IsEmpty()) {
        AfxMessageBox(noRecipientText, MB_OK | MB_ICONINFORMATION);
        if (::IsWindowEnabled(recipientList_)) ::SetFocus(recipientList_);
        return;
    }
    CDialog::OnOK();
}

void CComposeDlg::OnTimer()
{
    if (serverSocket->userListReady != 1) return;
    KillTimer(userListTimerId);
    ::EnableWindow(GetDlgItem(IDC_COMPOSE_SEND), TRUE);
    recipientList_.EnableWindow(TRUE);
    waitingForUserList_ = false;
    FillRecipientList(serverSocket->TakeUserList());
}

void CComposeDlg::FillRecipientList(CString list)
{
    // One repaint for the whole list, however long.
    recipientList_.SendMessage(WM_SETREDRAW, FALSE);
    std::string line;
    for (int position = 0; wire::PopLine(list.Str(), line); ++position) {
        // Read like atoi; anything outside 0..2 shows the two-computer picture.
        const int status = wire::UserListStatus(line);
        const std::string_view name = wire::UserListName(line);
        const std::string shownName(name);
        // An explicit position keeps the server's order whatever the
        // control's sort style.
        const int inserted = recipientList_.InsertItem(position, shownName.c_str(), status, status);
        if (EqualIgnoringCase(name, presetTo)) recipientList_.SetCurSel(inserted);
    }
    recipientList_.SendMessage(WM_SETREDRAW, TRUE);
    ::InvalidateRect(recipientList_, nullptr, TRUE);
}

void CComposeDlg::OnSize(UINT, int clientWidth, int clientHeight)
{
    Default();
    StretchToClientCorner(IDC_COMPOSE_TEXT, clientWidth, clientHeight);
}

void CComposeDlg::StopWaitingForUserList()
{
    if (!waitingForUserList_) return;
    waitingForUserList_ = false;
    if (serverSocket != nullptr) serverSocket->RemoveUserListReader();
}

bool EqualIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool ComposeAndSend(CServerSocket& connection, const CString& presetTo, CDialogMark& composing)
{
    const CDialogMark::Hold held(composing);
    CString recipient = presetTo;
    CString text;
    for (;;) {
        MarkedDialog<CComposeDlg> dialog(composing);
        dialog.serverSocket = &connection;
        dialog.presetTo = recipient;
        dialog.text = text;
        if (dialog.DoModal() != IDOK) return false;
        if (connection.SendMessageTo(dialog.chosenTo, dialog.text)) return true;
        recipient = dialog.chosenTo;
        text = dialog.text;
        // Retry opens the dialog again with everything kept, to send once
        // the connection is back. A program that is ending closes this box
        // with Cancel.
        if (AfxMessageBox(notSentText, MB_RETRYCANCEL | MB_ICONEXCLAMATION) != IDRETRY) return false;
    }
}

bool ComposeAndSend(CServerSocket& connection, const CString& presetTo)
{
    CDialogMark composing;  // nobody asks for this one's dialog
    return ComposeAndSend(connection, presetTo, composing);
}

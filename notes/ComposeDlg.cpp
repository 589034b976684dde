#include "ComposeDlg.h"

#include <algorithm>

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
    // Asked for before the controls are filled; the reply comes through the
    // message loop, once the dialog is up.
    serverSocket->RequestUserList();

    CDialog::OnInitDialog();
    recipientList_.SetImageList(statusImages_);
    SetButtonIcon(IDCANCEL, IDI_DELETE);
    SetButtonIcon(IDC_COMPOSE_SEND, IDI_NEWMESSAGE);
    serverSocket->AddUserListReader(*this);
    waitingForUserList_ = true;
    ArmDragHandle(dragButton_);
    return TRUE;  // the focus goes to the first tab stop, the text
}

BOOL CComposeDlg::PreTranslateMessage(MSG* message)
{
    // Ctrl+Enter sends from any control, before the text takes the key.
    if (accelerators_ != nullptr && ::TranslateAcceleratorA(GetSafeHwnd(), accelerators_, message)) return TRUE;
    // A letter typed into the list (closed or dropped down) finds a name.
    if (message->message == WM_CHAR && static_cast<unsigned char>(message->wParam) >= ' ' &&
        recipientList_.GetSafeHwnd() != nullptr &&
        (message->hwnd == recipientList_.GetSafeHwnd() || ::IsChild(recipientList_, message->hwnd))) {
        FindTyped(static_cast<char>(message->wParam), message->time);
        return TRUE;
    }
    return CDialog::PreTranslateMessage(message);
}

void CComposeDlg::FindTyped(char typed, DWORD time)
{
    // A held key types on and on: a prefix longer than any name starts anew.
    if (typed_.empty() || time - lastTypedAt_ > typeAheadPause || typed_.size() >= maxTypedPrefix) typed_.clear();
    lastTypedAt_ = time;
    typed_ += typed;
    // The names as filled in, not asked of the control: an office's list is
    // thousands of entries, and each key looks through them all.
    const int count = static_cast<int>(shownNames_.size());
    const auto find = [&](std::string_view start, int from) {
        for (int step = 0; step < count; ++step) {
            const int at = (from + step) % count;
            if (StartsWithIgnoringCase(shownNames_[static_cast<size_t>(at)], start)) return at;
        }
        return -1;
    };
    int found = find(typed_, 0);
    if (found < 0 && typed_.find_first_not_of(typed_[0]) == std::string::npos) {
        // The same letter again: the next name with that letter.
        found = find(typed_.substr(0, 1), recipientList_.GetCurSel() + 1);
    } else if (found < 0) {
        // Nothing starts so: the last letter starts a prefix of its own.
        typed_.assign(1, typed);
        found = find(typed_, 0);
    }
    if (found >= 0 && found != recipientList_.GetCurSel()) recipientList_.SetCurSel(found);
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

void CComposeDlg::OnUserListArrived(const CString& list)
{
    waitingForUserList_ = false;
    if (GetSafeHwnd() == nullptr) return;
    ::EnableWindow(GetDlgItem(IDC_COMPOSE_SEND), TRUE);
    recipientList_.EnableWindow(TRUE);
    FillRecipientList(list);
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
        if (inserted >= 0) {
            // Each goes at the end, as the positions run.
            const size_t at = std::min(static_cast<size_t>(inserted), shownNames_.size());
            shownNames_.insert(shownNames_.begin() + static_cast<std::ptrdiff_t>(at), shownName);
        }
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
    if (serverSocket != nullptr) serverSocket->RemoveUserListReader(*this);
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

bool StartsWithIgnoringCase(std::string_view text, std::string_view start)
{
    return text.size() >= start.size() && EqualIgnoringCase(text.substr(0, start.size()), start);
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

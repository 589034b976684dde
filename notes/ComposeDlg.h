// CComposeDlg: the dialog in which the user writes one message, a new one
// or a reply. It asks the server for its users, offers them with their
// status pictures, and ends with IDOK leaving the recipient in `chosenTo`
// and the text in `text`; the caller sends them (ComposeAndSend does).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ComboBoxEx.h"
#include "DialogMark.h"
#include "DragButton.h"
#include "ImageList.h"
#include "PaperDlg.h"
#include "ServerEvents.h"
#include "resource.h"

class CServerSocket;

class CComposeDlg : public CMapped<CComposeDlg, CPaperDlg>, private IUserListReader {
public:
    static const MessageEntries messageEntries;

    explicit CComposeDlg(CWnd* parent = nullptr);
    ~CComposeDlg() override;

    // Set by the caller before DoModal: the recipient to select once the
    // list arrives (may be empty) and the connection (required).
    CString presetTo;
    CServerSocket* serverSocket = nullptr;
    // Read by the caller after IDOK.
    CString chosenTo;
    // The message text; a caller may preset it.
    CString text;

    // The list of users as the dialog shows it.
    const CComboBoxEx& RecipientList() const { return recipientList_; }

    // Letters typed into the recipient list within this pause of each
    // other make one prefix to find, as in the lists of Windows.
    static constexpr DWORD typeAheadPause = 1000;
    static constexpr int maxTextLength = 4000;
    // What an OK without a recipient says.
    static constexpr char noRecipientText[] = "Choose whom to send the message to.";

    BOOL PreTranslateMessage(MSG* message) override;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    // Every kind of OK (Send, Ctrl+Enter, Enter on the list) takes the
    // selected recipient; without one the dialog stays open.
    void OnOK() override;

private:
    void OnSendCommand();
    void OnSize(UINT sizeType, int clientWidth, int clientHeight);
    // The connection tells the dialog when the list of users arrives.
    void OnUserListArrived(const CString& list) override;
    void FillRecipientList(CString list);
    void StopWaitingForUserList();
    // Type-to-find: selects the first entry that starts with what was typed.
    void FindTyped(char typed, DWORD time);

    CComboBoxEx recipientList_;
    CDragButton dragButton_;
    HACCEL accelerators_ = nullptr;  // a resource's: not destroyed
    CImageList statusImages_;
    bool waitingForUserList_ = false;
    // The entries' names in the list's order, for type-to-find.
    std::vector<std::string> shownNames_;
    std::string typed_;
    DWORD lastTypedAt_ = 0;
    static constexpr size_t maxTypedPrefix = 256;
};

// Runs a compose dialog for `presetTo` and sends what it ends with as a
// MESSAGE. When the connection refuses it (it is down), the user is told
// and may open the dialog again with the recipient and the text kept, or
// give the message up. Returns true when the message went out.
// `composing` marks the dialog until the command ends, boxes included.
bool ComposeAndSend(CServerSocket& connection, const CString& presetTo, CDialogMark& composing);
bool ComposeAndSend(CServerSocket& connection, const CString& presetTo);
inline constexpr char notSentText[] =
    "The message was not sent: there is no connection with the server.\n\n"
    "Retry opens it again, as you wrote it, to send once the connection is back.";

// Names are matched with the case of the letters A to Z ignored, nothing
// trimmed.
bool EqualIgnoringCase(std::string_view a, std::string_view b);
bool StartsWithIgnoringCase(std::string_view text, std::string_view start);

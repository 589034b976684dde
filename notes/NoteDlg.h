// CNoteDlg: one received message, shown as a pale-yellow note on the
// desktop. From it the user drags, answers, hides, inspects and deletes
// the message. The note list makes, owns and destroys every note.
#pragma once

#include <cstdint>

#include "DragButton.h"
#include "OleDateTime.h"
#include "PaperDlg.h"
#include "resource.h"

class CNoteList;
class CServerSocket;

class CNoteDlg : public CMapped<CNoteDlg, CPaperDlg> {
public:
    static const MessageEntries messageEntries;

    // `serverSocket`: the connection whose state the note follows and
    // through which it sends; `noteList`: the list that owns it. Neither is
    // owned; both outlive the note.
    CNoteDlg(CServerSocket& serverSocket, CNoteList& noteList, CWnd* parent = nullptr);

    COleDateTime received;
    CString sender;
    std::int32_t id = 0;
    CString text;

    static constexpr UINT_PTR connectionTimerId = 40;
    static constexpr UINT connectionTimerPeriod = 200;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    // Esc and closing the window hide the note, as its hide button does.
    void OnCancel() override;

private:
    void OnDelete();
    void OnHide();
    void OnSize(UINT sizeType, int clientWidth, int clientHeight);
    void OnTextChange();
    // Shows the text area's vertical scroll bar exactly while its text runs
    // past the bottom of the area, the sign that the text goes on.
    void FitScrollBar();
    void OnInfo();
    void OnReply();
    void OnTimer();
    // A note never covers one of the program's open dialogs or boxes, nor
    // the shown quick bar, however it comes up (a new message, a click, a
    // resize, Restore All).
    LRESULT OnWindowPosChanged(WPARAM, LPARAM lParam);
    LRESULT OnActivate(WPARAM state, LPARAM);
    LRESULT OnRestack(WPARAM, LPARAM);
    static constexpr UINT restackMessage = WM_APP + 40;
    void PlaceAtCascadeStep(int step);

    CServerSocket& serverSocket_;
    CNoteList& noteList_;
    CDragButton dragButton_;
    // The connection state the reply and delete buttons show.
    int connectedMirror_ = 1;
    // Set while the note sets itself up when the user is typing in one of
    // the program's modal windows: the note then shows itself on top
    // without taking the keyboard.
    bool quiet_ = false;
};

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

class CNoteDlg : public CPaperDlg {
public:
    explicit CNoteDlg(CWnd* parent = nullptr);

    // The connection whose state the note follows and through which it
    // sends; not owned.
    CServerSocket* serverSocket = nullptr;
    // The list that owns the note; null for a note outside any list.
    CNoteList* noteList = nullptr;
    COleDateTime received;
    CString sender;
    std::int32_t id = 0;
    CDragButton dragButton;
    CString text;
    // The connection state the reply and delete buttons show.
    int connectedMirror = 1;

    static constexpr UINT_PTR connectionTimerId = 40;
    static constexpr UINT connectionTimerPeriod = 200;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    // Esc and closing the window hide the note, as its hide button does.
    void OnCancel() override;

    static const MessageMap* ClassMessageMap();
    const MessageMap* GetMessageMap() const override { return ClassMessageMap(); }

private:
    void OnDelete();
    void OnHide();
    void OnSize(UINT sizeType, int clientWidth, int clientHeight);
    void OnInfo();
    void OnReply();
    void OnTimer(UINT_PTR timerId);
    void PlaceAtCascadeStep(int step);

    // Set while the note sets itself up when the user is typing in one of
    // the program's modal windows: the note then shows itself on top
    // without taking the keyboard.
    bool quiet_ = false;
};

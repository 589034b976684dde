// CNoteDlg: one received message, shown as a pale-yellow note on the
// desktop. The note list makes, owns and destroys every note.
#pragma once

#include <cstdint>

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
    CString text;
    int connectedMirror = 1;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;

    static const MessageMap* ClassMessageMap();
    const MessageMap* GetMessageMap() const override { return ClassMessageMap(); }

private:
    void PlaceAtCascadeStep(int step);
};

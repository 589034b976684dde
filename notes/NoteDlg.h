// CNoteDlg: one received message, shown as a pale-yellow note on the
// desktop. The connection creates, owns and destroys every note.
#pragma once

#include <cstdint>

#include "Dialog.h"
#include "Handles.h"
#include "OleDateTime.h"
#include "resource.h"

class CServerSocket;

// Cascade counter of the notes of this run; deleting a note never lowers it.
extern int g_noteCount;

class CNoteDlg : public CDialog {
public:
    explicit CNoteDlg(CWnd* parent = nullptr);

    CBrush backgroundBrush{RGB(255, 255, 175)};
    CServerSocket* serverSocket = nullptr;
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
    void PlaceAtNextCascadePosition();
    HBRUSH OnCtlColor(HDC dc, HWND control, UINT kind);
};

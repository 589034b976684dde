// CInfoDlg: "Message Information", the small modal dialog that a note opens
// from its logo to tell who sent the message and when it was received.
// Both fields are read-only; it changes nothing.
#pragma once

#include "Dialog.h"
#include "Handles.h"
#include "OleDateTime.h"
#include "resource.h"

class CInfoDlg : public CDialog {
public:
    explicit CInfoDlg(CWnd* parent = nullptr);

    // Set by the caller before DoModal.
    CString sender;
    COleDateTime received = COleDateTime::GetCurrentTime();

    CBrush backgroundBrush{RGB(255, 255, 175)};

protected:
    void DoDataExchange(CDataExchange* dx) override;
    void OnOK() override;

    static const MessageMap* ClassMessageMap();
    const MessageMap* GetMessageMap() const override { return ClassMessageMap(); }

private:
    HBRUSH OnCtlColor(HDC dc, HWND control, UINT kind);
};

// CInfoDlg: "Message Information", the small modal dialog that a note opens
// from its logo to tell who sent the message and when it was received.
// Both fields are read-only; it changes nothing.
#pragma once

#include "OleDateTime.h"
#include "PaperDlg.h"
#include "resource.h"

class CInfoDlg : public CPaperDlg {
public:
    explicit CInfoDlg(CWnd* parent = nullptr);

    // Set by the caller before DoModal.
    CString sender;
    COleDateTime received = COleDateTime::GetCurrentTime();

protected:
    void DoDataExchange(CDataExchange* dx) override;
    void OnOK() override;
};

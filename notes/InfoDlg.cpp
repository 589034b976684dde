#include "InfoDlg.h"

CInfoDlg::CInfoDlg(CWnd* parent) : CDialog(IDD_INFO, parent) {}

const MessageMap* CInfoDlg::ClassMessageMap()
{
    static constexpr MessageMapEntry entries[] = {
        Map::CtlColor<&CInfoDlg::OnCtlColor>(),
    };
    static const MessageMap map{CDialog::ClassMessageMap(), entries};
    return &map;
}

void CInfoDlg::DoDataExchange(CDataExchange* dx)
{
    DDX_Text(dx, IDC_SENDER, sender);
    DDX_Text(dx, IDC_RECEIVED, received);
}

// Both fields are read-only and nothing read back would be used, so Enter
// just closes the dialog. Reading the time back would refuse to close, with
// a request to enter a date the user cannot edit, whenever the server's time
// stamp was invalid or the locale's format does not read back.
void CInfoDlg::OnOK()
{
    EndDialog(IDOK);
}

// Blue text on pale yellow, for the dialog and every control.
HBRUSH CInfoDlg::OnCtlColor(HDC dc, HWND control, UINT kind)
{
    CDialog::OnCtlColor(dc, control, kind);
    ::SetBkColor(dc, RGB(255, 255, 175));
    ::SetTextColor(dc, RGB(0, 0, 255));
    return backgroundBrush;
}

#include "InfoDlg.h"

CInfoDlg::CInfoDlg(CWnd* parent) : CPaperDlg(IDD_INFO, parent, palette::infoInk) {}

void CInfoDlg::DoDataExchange(CDataExchange* dx)
{
    DDX_Text(dx, IDC_INFO_SENDER, sender);
    DDX_Text(dx, IDC_INFO_RECEIVED, received);
}

// Both fields are read-only and nothing read back would be used, so Enter
// just closes the dialog. Reading the time back would refuse to close, with
// a request to enter a date the user cannot edit, whenever the server's time
// stamp was invalid or the locale's format does not read back.
void CInfoDlg::OnOK()
{
    EndDialog(IDOK);
}

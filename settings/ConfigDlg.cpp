#include "ConfigDlg.h"

#include "Afx.h"

CConfigDlg::CConfigDlg(const Settings& current, CWnd* parent)
    : CDialog(IDD_CONFIG, parent),
      serverName(current.serverName),
      port(current.port),
      popupEnabled(current.popupEnabled),
      encryption(current.encryption != 0 ? 1 : 0),
      serverByPolicy(current.serverByPolicy),
      popupByPolicy(current.popupByPolicy)
{
}

void CConfigDlg::DoDataExchange(CDataExchange* dx)
{
    DDX_Control(dx, IDC_CONFIG_PORTSPIN, portSpin_);
    DDX_Text(dx, IDC_CONFIG_SERVER, serverName);
    DDV_MaxChars(dx, serverName, longestServerName);
    DDX_Text(dx, IDC_CONFIG_PORT, port);
    DDV_MinMaxULong(dx, port, lowestPort, highestPort);
    DDX_Check(dx, IDC_CONFIG_POPUP, popupEnabled);
    DDX_Check(dx, IDC_CONFIG_ENCRYPTION, encryption);
}

BOOL CConfigDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // The arrows step the port by one, up counting up, within the TCP range.
    portSpin_.SetRange32(static_cast<int>(lowestPort), static_cast<int>(highestPort));
    // What the administrator's policy sets is shown as it is in force.
    if (serverByPolicy) {
        for (const int id : {IDC_CONFIG_SERVER, IDC_CONFIG_PORT, IDC_CONFIG_PORTSPIN, IDC_CONFIG_ENCRYPTION}) {
            ::EnableWindow(::GetDlgItem(GetSafeHwnd(), id), FALSE);
        }
    }
    if (popupByPolicy) ::EnableWindow(::GetDlgItem(GetSafeHwnd(), IDC_CONFIG_POPUP), FALSE);
    return TRUE;
}

void CConfigDlg::OnOK()
{
    if (!UpdateData(TRUE)) return;  // the user has been told what is wrong
    // The policy's values are in force whatever is stored: nothing to store
    // and no restart to announce.
    if (serverByPolicy) {
        if (!popupByPolicy && AfxGetApp() != nullptr) AfxGetApp()->WriteProfileInt("Display", "PopUp", popupEnabled);
        CDialog::OnOK();
        return;
    }
    Settings changed;
    changed.serverName = serverName;
    changed.port = port;
    changed.encryption = encryption;
    // The restart notice only once the settings are stored: a user who may
    // not change them is told so instead.
    if (const long error = StoreMachineSettings(changed); error != ERROR_SUCCESS) {
        ReportNotStored(error);
    } else {
        ::MessageBoxA(GetSafeHwnd(), restartText, caption, MB_OK | MB_ICONHAND);
    }
    // The pop-up switch is the user's own and survives a restart.
    if (CWinApp* app = AfxGetApp(); app != nullptr && !popupByPolicy) app->WriteProfileInt("Display", "PopUp", popupEnabled);
    CDialog::OnOK();
}

void CConfigDlg::ReportNotStored(long error)
{
    const std::string text = "The server name and port were not stored: " + DescribeError(error).Str() +
                             "\n\nChanging them needs the right to change this computer's settings; "
                             "ask your administrator.";
    ::MessageBoxA(GetSafeHwnd(), text.c_str(), caption, MB_OK | MB_ICONHAND);
}

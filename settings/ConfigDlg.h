// CConfigDlg: "Configuration", where the user changes the message server's
// host name and port and whether the connection is encrypted, stored
// machine-wide for the next start, and the per-user pop-up switch of the
// quick bar.
#pragma once

#include "Dialog.h"
#include "Settings.h"
#include "SpinButtonCtrl.h"
#include "resource.h"

class CConfigDlg : public CDialog {
public:
    // Shows a copy of `current`; the caller takes `popupEnabled` back after
    // IDOK (the server and port take effect at the next start).
    explicit CConfigDlg(const Settings& current, CWnd* parent = nullptr);

    CString serverName;
    unsigned long port = 0;
    int popupEnabled = 1;
    int encryption = 0;
    // Set by Group Policy: shown, not changeable here.
    bool serverByPolicy = false;
    bool popupByPolicy = false;

    // The port's up-down arrows.
    const CSpinButtonCtrl& PortSpin() const { return portSpin_; }

    // TCP ports; a host name is at most 255 characters.
    static constexpr unsigned long lowestPort = 1;
    static constexpr unsigned long highestPort = 65535;
    static constexpr int longestServerName = 255;

    static constexpr char restartText[] = "Restart to take affect";
    static constexpr char caption[] = "Change Configuration";

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    // Stores the server and port machine-wide; the registry's answer.
    virtual long StoreMachineSettings(const Settings& changed) { return WriteMachineSettings(changed); }

private:
    CSpinButtonCtrl portSpin_;

    // Tells the user the settings were not stored, and why.
    void ReportNotStored(long error);
};

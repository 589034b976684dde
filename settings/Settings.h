// The program's settings: the message server's address, machine-wide in
// HKEY_LOCAL_MACHINE\Software\Tarvenix\Memotak, and the per-user pop-up
// switch in the application's profile (section "Display", value "PopUp").
// Group Policy's values (HKEY_LOCAL_MACHINE, for the pop-up also
// HKEY_CURRENT_USER, \Software\Policies\Tarvenix\Memotak: the
// administrative template Memotak.admx) come first, value by value, as
// Windows programs read their policies.
#pragma once

#include "String.h"

inline constexpr const char* settingsKey = "Software\\Tarvenix\\Memotak";
inline constexpr const char* policyKey = "Software\\Policies\\Tarvenix\\Memotak";

struct Settings {
    // Host name or dotted address of the message server ("ServerName").
    CString serverName;
    // TCP port of the message server ("PortNumber"); its low 16 bits are used.
    unsigned long port = 0;
    // 1 lets the quick bar pop up over the tray icon.
    int popupEnabled = 1;
    // 1: the connection must be encrypted (TLS), 0: plain ("Encryption",
    // REG_DWORD). Any value but 0 asks for encryption.
    int encryption = 0;
    // The SHA-256 fingerprint that the server's certificate must have
    // ("ServerCertificate", REG_SZ, hex with or without colons); empty:
    // the certificate must be trusted by this computer and name the server.
    CString serverCertificate;
    // The Kerberos service principal of the server, for the sign-on
    // ("ServicePrincipal", REG_SZ, e.g. "memotak/chat.example.com"); empty:
    // "memotak/" and the server's name.
    CString servicePrincipal;
    // Set by policy: the Configuration dialog shows them and cannot change them.
    bool serverByPolicy = false;
    bool popupByPolicy = false;
};

// The one place where a machine-wide value is read: from the policy key when
// it holds NAME, else from the installer's key (32-bit view). The arguments
// and the answer are RegQueryValueExA's; a missing value is
// ERROR_FILE_NOT_FOUND.
long QueryMachineValue(const char* name, unsigned long* type, void* data, unsigned long* size);
// Whether the policy key holds NAME.
bool PolicyHolds(const char* name);

// Reads "ServerName", "PortNumber", "Encryption", "ServerCertificate" and
// "ServicePrincipal" into `settings`, each through QueryMachineValue. A missing key or value
// leaves the value concerned as it was.
void ReadMachineSettings(Settings& settings);

// Reads the pop-up switch into `settings`: the machine's policy, the user's
// policy, then the user's own "PopUp" in the profile (default 1).
void ReadPopupSetting(Settings& settings);

// Whether one value may be written: ERROR_SUCCESS, or the reason it may
// not. The registry alone decides in the program; a test refuses one value
// to see the other put back.
using ValueWriteCheck = long (*)(const char* valueName);

// Writes "ServerName" (REG_SZ, stored without its NUL, as the installer
// does), "PortNumber" (four bytes, least significant first, REG_NONE) and
// "Encryption" (REG_DWORD, 0 or 1) into the existing settings key: all or,
// when any cannot be written, none. "ServerCertificate" is the
// administrator's and is left alone. ERROR_SUCCESS, or the registry's
// reason for refusing.
long WriteMachineSettings(const Settings& settings, ValueWriteCheck mayWrite = nullptr);

// The user's words for a registry error.
CString DescribeError(long error);

// The program's settings: the message server's address, machine-wide in
// HKEY_LOCAL_MACHINE\Software\Tarvenix\Memotak, and the per-user pop-up
// switch in the application's profile (section "Display", value "PopUp").
#pragma once

#include "String.h"

inline constexpr const char* settingsKey = "Software\\Tarvenix\\Memotak";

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
};

// Reads "ServerName", "PortNumber", "Encryption" and "ServerCertificate"
// into `settings`. A missing key or value leaves the value concerned as it
// was.
void ReadMachineSettings(Settings& settings);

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

// The program's settings: the message server's address, machine-wide in
// HKEY_LOCAL_MACHINE\Software\Tarvenix\Memotak, and the per-user pop-up
// switch in the application's profile.
#pragma once

#include "String.h"

inline constexpr const char* settingsKey = "Software\\Tarvenix\\Memotak";

// Host name or dotted address of the message server ("ServerName").
extern CString g_serverName;
// TCP port of the message server ("PortNumber"); its low 16 bits are used.
extern unsigned long g_port;
// 1 lets the quick bar pop up over the tray icon ("Display"/"PopUp").
extern int g_popupEnabled;

// Reads "ServerName" and "PortNumber" into g_serverName and g_port. A
// missing key or value leaves the value concerned as it was.
void ReadMachineSettings();

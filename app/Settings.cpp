#include "Settings.h"

#include <windows.h>

#include <string>

#include "Handles.h"

namespace {

// The port: four bytes, least significant first, whatever the value's type
// (the configuration dialog writes REG_NONE, an administrator REG_DWORD).
void ReadPort(HKEY key, unsigned long& port)
{
    DWORD stored = 0;
    DWORD size = sizeof stored;
    if (::RegQueryValueExA(key, "PortNumber", nullptr, nullptr, reinterpret_cast<BYTE*>(&stored), &size) ==
        ERROR_SUCCESS) {
        port = stored;
    }
}

// The server name, read whole whatever its length. The text ends at the
// byte count read and at its first NUL, so a value stored with or without
// its terminating NUL reads the same.
void ReadServerName(HKEY key, CString& serverName)
{
    std::string name(100, '\0');
    for (;;) {
        DWORD size = static_cast<DWORD>(name.size());
        const LONG status =
            ::RegQueryValueExA(key, "ServerName", nullptr, nullptr, reinterpret_cast<BYTE*>(name.data()), &size);
        if (status == ERROR_MORE_DATA && size > name.size()) {
            name.resize(size);
            continue;
        }
        if (status != ERROR_SUCCESS) return;
        name.resize(size);
        break;
    }
    if (const auto nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
    serverName = CString(std::move(name));
}

}  // namespace

void ReadMachineSettings(Settings& settings)
{
    // Reading needs no more than KEY_READ, which a standard user has.
    HKEY opened = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, settingsKey, 0, KEY_READ, &opened) != ERROR_SUCCESS) return;
    const UniqueKey key(opened);
    ReadPort(key, settings.port);
    ReadServerName(key, settings.serverName);
}

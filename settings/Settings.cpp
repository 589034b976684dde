#include "Settings.h"

#include <windows.h>

#include <string>

#include "Handles.h"
#include "WinApp.h"

namespace {

// Group Policy writes the machine's policies in the native view, also on a
// 64-bit Windows (a 32-bit one has only the one view).
UniqueKey OpenPolicy(HKEY root)
{
    HKEY opened = nullptr;
    if (::RegOpenKeyExA(root, policyKey, 0, KEY_READ | KEY_WOW64_64KEY, &opened) != ERROR_SUCCESS) return UniqueKey();
    return UniqueKey(opened);
}

bool Holds(HKEY key, const char* name)
{
    return key != nullptr && ::RegQueryValueExA(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// The port: four bytes, least significant first, whatever the value's type
// (the configuration dialog writes REG_NONE, an administrator REG_DWORD).
void ReadPort(unsigned long& port)
{
    DWORD stored = 0;
    DWORD size = sizeof stored;
    if (QueryMachineValue("PortNumber", nullptr, &stored, &size) == ERROR_SUCCESS) {
        port = stored;
    }
}

// A text value, read whole whatever its length. The text ends at the byte
// count read and at its first NUL, so a value stored with or without its
// terminating NUL reads the same.
void ReadText(const char* valueName, CString& text)
{
    std::string value(100, '\0');
    for (;;) {
        DWORD size = static_cast<DWORD>(value.size());
        const LONG status = QueryMachineValue(valueName, nullptr, value.data(), &size);
        if (status == ERROR_MORE_DATA && size > value.size()) {
            value.resize(size);
            continue;
        }
        if (status != ERROR_SUCCESS) return;
        value.resize(size);
        break;
    }
    if (const auto nul = value.find('\0'); nul != std::string::npos) value.resize(nul);
    text = CString(std::move(value));
}

// "Encryption": a REG_DWORD; any value but 0 asks for encryption, so that a
// value the program does not know never falls back to plain text.
void ReadEncryption(int& encryption)
{
    DWORD stored = 0;
    DWORD size = sizeof stored;
    DWORD type = REG_NONE;
    const LONG status = QueryMachineValue("Encryption", &type, &stored, &size);
    if (status == ERROR_MORE_DATA) {
        encryption = 1;
        return;
    }
    if (status != ERROR_SUCCESS) return;
    encryption = stored != 0 || type != REG_DWORD || size != sizeof stored ? 1 : 0;
}

// A value as it stood before a write, to put back when the write cannot be
// finished.
struct StoredValue {
    bool existed = false;
    DWORD type = REG_NONE;
    std::string bytes;
};

StoredValue ReadStoredValue(HKEY key, const char* name)
{
    StoredValue value;
    DWORD size = 0;
    if (::RegQueryValueExA(key, name, nullptr, &value.type, nullptr, &size) != ERROR_SUCCESS) return value;
    value.bytes.resize(size);
    if (::RegQueryValueExA(key, name, nullptr, &value.type, reinterpret_cast<BYTE*>(value.bytes.data()), &size) !=
        ERROR_SUCCESS) {
        return StoredValue{};
    }
    value.bytes.resize(size);
    value.existed = true;
    return value;
}

void PutBack(HKEY key, const char* name, const StoredValue& value)
{
    if (!value.existed) {
        ::RegDeleteValueA(key, name);
        return;
    }
    ::RegSetValueExA(key, name, 0, value.type, reinterpret_cast<const BYTE*>(value.bytes.data()),
                     static_cast<DWORD>(value.bytes.size()));
}

long WriteValue(HKEY key, const char* name, DWORD type, const void* data, size_t size, ValueWriteCheck mayWrite)
{
    if (mayWrite != nullptr) {
        if (const long refused = mayWrite(name); refused != ERROR_SUCCESS) return refused;
    }
    return ::RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
}

}  // namespace

long WriteMachineSettings(const Settings& settings, ValueWriteCheck mayWrite)
{
    // The key is the installer's: it is opened, never made.
    HKEY opened = nullptr;
    const long openError =
        ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, settingsKey, 0, KEY_READ | KEY_WRITE | KEY_WOW64_32KEY, &opened);
    if (openError != ERROR_SUCCESS) return openError;
    const UniqueKey key(opened);

    const StoredValue oldName = ReadStoredValue(key, "ServerName");
    // The name is stored as its bytes alone. The registry counts a NUL that
    // follows the given bytes of a REG_SZ into the value, so the bytes are
    // handed over from a buffer where something else follows them.
    std::string name = settings.serverName.Str();
    const size_t nameLength = name.size();
    name.push_back('.');
    if (const long error = WriteValue(key, "ServerName", REG_SZ, name.data(), nameLength, mayWrite); error != ERROR_SUCCESS) {
        return error;
    }
    const DWORD port = static_cast<DWORD>(settings.port);  // little-endian: least significant byte first
    const StoredValue oldPort = ReadStoredValue(key, "PortNumber");
    if (const long error = WriteValue(key, "PortNumber", REG_NONE, &port, sizeof port, mayWrite); error != ERROR_SUCCESS) {
        PutBack(key, "ServerName", oldName);
        return error;
    }
    const DWORD encryption = settings.encryption != 0 ? 1 : 0;
    if (const long error = WriteValue(key, "Encryption", REG_DWORD, &encryption, sizeof encryption, mayWrite);
        error != ERROR_SUCCESS) {
        PutBack(key, "PortNumber", oldPort);
        PutBack(key, "ServerName", oldName);
        return error;
    }
    return ERROR_SUCCESS;
}

CString DescribeError(long error)
{
    char* text = nullptr;
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    CString described = length > 0 ? CString(std::string_view(text, length)) : CString("error " + std::to_string(error));
    if (text != nullptr) ::LocalFree(text);
    return described.TrimRight();
}

long QueryMachineValue(const char* name, unsigned long* type, void* data, unsigned long* size)
{
    if (const UniqueKey policy = OpenPolicy(HKEY_LOCAL_MACHINE); Holds(policy, name)) {
        return ::RegQueryValueExA(policy, name, nullptr, type, static_cast<BYTE*>(data), size);
    }
    // Reading needs no more than KEY_READ, which a standard user has.
    HKEY opened = nullptr;
    if (const LONG error = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, settingsKey, 0, KEY_READ | KEY_WOW64_32KEY, &opened);
        error != ERROR_SUCCESS) {
        return error;
    }
    const UniqueKey key(opened);
    return ::RegQueryValueExA(key, name, nullptr, type, static_cast<BYTE*>(data), size);
}

bool PolicyHolds(const char* name)
{
    return Holds(OpenPolicy(HKEY_LOCAL_MACHINE), name);
}

void ReadMachineSettings(Settings& settings)
{
    ReadPort(settings.port);
    ReadText("ServerName", settings.serverName);
    ReadEncryption(settings.encryption);
    // The pinned fingerprint as the administrator wrote it; the connection
    // reads it (and refuses every certificate when it is no fingerprint).
    ReadText("ServerCertificate", settings.serverCertificate);
    // The principal exactly as the administrator wrote it: the domain's
    // names are its own.
    ReadText("ServicePrincipal", settings.servicePrincipal);
    // A policy that sets any of the connection's values sets them all, as
    // far as the Configuration dialog goes: what it could store would be
    // mixed with what the policy keeps in force.
    settings.serverByPolicy = false;
    for (const char* name : {"ServerName", "PortNumber", "Encryption", "ServerCertificate", "ServicePrincipal"}) {
        settings.serverByPolicy = settings.serverByPolicy || PolicyHolds(name);
    }
}

void ReadPopupSetting(Settings& settings)
{
    for (const HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        DWORD value = 0, size = sizeof value;
        if (const UniqueKey policy = OpenPolicy(root);
            policy != nullptr && ::RegQueryValueExA(policy, "PopUp", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                                                    &size) == ERROR_SUCCESS && size == sizeof value) {
            settings.popupEnabled = value != 0 ? 1 : 0;
            settings.popupByPolicy = true;
            return;
        }
    }
    settings.popupEnabled = AfxGetApp() != nullptr ? static_cast<int>(AfxGetApp()->GetProfileInt("Display", "PopUp", 1)) : 1;
}

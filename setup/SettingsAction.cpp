// MemotakSetup.dll, the MSI's custom actions for Memotak's settings. The
// Windows Installer's own Registry table cannot store them in the forms the
// program and the NSIS installer use (ServerName as REG_SZ without its NUL,
// PortNumber as four bytes of REG_NONE), so these actions do:
//
//   CheckSettings   immediate, before anything is changed: checks the public
//                   properties SERVER and PORT as the NSIS installer checks
//                   /SERVER= and /PORT=, refuses a new installation without a
//                   server, hands what is to be written to WriteSettings, and
//                   leaves the Startup feature out for NOSTARTUP=1
//   WriteSettings   deferred, as the system: writes the values that change
//   RemoveSettings  deferred, on uninstallation (not on an upgrade): removes
//                   HKLM\Software\Tarvenix\Memotak and the vendor key if it
//                   is left empty
//
// Everything is in the 32-bit registry view, where the program reads it.
// A refusal ends the installation with 1603 and the reason in the log
// (msiexec /l*v) and, with a user interface, in a message box.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

constexpr wchar_t settingsKey[] = L"Software\\Tarvenix\\Memotak";
constexpr wchar_t vendorKey[] = L"Software\\Tarvenix";
constexpr wchar_t vendorSubkey[] = L"Memotak";
constexpr unsigned long defaultPort = 5555;
constexpr std::size_t maxNameLength = 255;
// Between the name and the port in CustomActionData: a name has no control
// characters, so it cannot hold one.
constexpr wchar_t separator = L'\t';

struct KeyCloser {
    void operator()(HKEY key) const { ::RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

std::wstring Property(MSIHANDLE install, const wchar_t* name)
{
    DWORD size = 0;
    wchar_t empty[1] = L"";
    if (::MsiGetPropertyW(install, name, empty, &size) != ERROR_MORE_DATA) return {};
    std::wstring value(size + 1, L'\0');
    size = static_cast<DWORD>(value.size());
    if (::MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS) return {};
    value.resize(size);
    return value;
}

// Tells the log and, when there is one, the user interface.
void Report(MSIHANDLE install, INSTALLMESSAGE kind, const std::wstring& text)
{
    const MSIHANDLE record = ::MsiCreateRecord(1);
    ::MsiRecordSetStringW(record, 0, text.c_str());
    ::MsiProcessMessage(install, kind, record);
    ::MsiCloseHandle(record);
}

UINT Refuse(MSIHANDLE install, const std::wstring& text)
{
    Report(install, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), L"Memotak: " + text);
    return ERROR_INSTALL_FAILURE;
}

// "" when NAME can be a server's name or address, else what is wrong.
std::wstring NameProblem(const std::wstring& name)
{
    if (name.empty()) return L"is empty";
    if (name.size() > maxNameLength) {
        return L"has " + std::to_wstring(name.size()) + L" characters; a name or address has at most 255";
    }
    for (const wchar_t c : name) {
        if (c <= L' ' || c == 0x7f) return L"has a blank or a control character in it";
    }
    return {};
}

// A decimal number 1-65535 without a sign or a leading zero.
std::optional<unsigned long> ParsePort(const std::wstring& text)
{
    if (text.empty() || text.size() > 5 || text[0] == L'0') return std::nullopt;
    unsigned long port = 0;
    for (const wchar_t c : text) {
        if (c < L'0' || c > L'9') return std::nullopt;
        port = port * 10 + static_cast<unsigned long>(c - L'0');
    }
    if (port > 65535) return std::nullopt;
    return port;
}

Key OpenSettings(REGSAM access)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, settingsKey, 0, access | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) {
        return nullptr;
    }
    return Key(key);
}

struct Stored {
    std::wstring name;
    std::optional<DWORD> port;  // its four bytes, of whatever type
};

Stored ReadStored()
{
    Stored stored;
    const Key key = OpenSettings(KEY_QUERY_VALUE);
    if (!key) return stored;
    wchar_t name[maxNameLength + 1] = {};
    DWORD type = 0, size = sizeof name - sizeof(wchar_t);
    if (::RegQueryValueExW(key.get(), L"ServerName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
        stored.name.assign(name, size / sizeof(wchar_t));
        stored.name.resize(wcsnlen(stored.name.c_str(), stored.name.size()));
        // A name the program could not use counts as none (and could not be
        // carried in CustomActionData).
        if (!NameProblem(stored.name).empty()) stored.name.clear();
    }
    DWORD port = 0;
    size = sizeof port;
    if (::RegQueryValueExW(key.get(), L"PortNumber", nullptr, nullptr, reinterpret_cast<BYTE*>(&port), &size) ==
            ERROR_SUCCESS &&
        size == sizeof port) {
        stored.port = port;
    }
    return stored;
}

LONG WriteName(HKEY key, const std::wstring& name)
{
    // RegSetValueEx counts a string's NUL in by itself when the byte count
    // stops just before one: the bytes handed over go on with a character
    // that is not NUL, so that exactly the name is stored.
    const std::wstring bytes = name + L'|';
    return ::RegSetValueExW(key, L"ServerName", 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                            static_cast<DWORD>(name.size() * sizeof(wchar_t)));
}

LONG WritePort(HKEY key, unsigned long port)
{
    const DWORD value = port;  // four bytes, least significant first
    return ::RegSetValueExW(key, L"PortNumber", 0, REG_NONE, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

bool HasValue(HKEY key, const wchar_t* name)
{
    return ::RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// CustomActionData's fields.
std::vector<std::wstring> Split(const std::wstring& data)
{
    std::vector<std::wstring> fields(1);
    for (const wchar_t c : data) {
        if (c == separator) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall CheckSettings(MSIHANDLE install)
{
    const std::wstring server = Property(install, L"SERVER");
    const std::wstring portText = Property(install, L"PORT");
    const Stored stored = ReadStored();
    if (!server.empty()) {
        if (const std::wstring problem = NameProblem(server); !problem.empty()) {
            return Refuse(install, L"SERVER= " + problem + L".");
        }
    } else if (stored.name.empty()) {
        return Refuse(install, L"a new installation needs SERVER= (the message server's name or address).");
    }
    std::optional<unsigned long> port;
    if (!portText.empty()) {
        port = ParsePort(portText);
        if (!port) return Refuse(install, L"PORT= needs a port number from 1 to 65535, not '" + portText + L"'.");
    } else if (!stored.port) {
        port = defaultPort;
    }
    // NOSTARTUP=1 leaves the Startup entry out.
    if (!Property(install, L"NOSTARTUP").empty()) ::MsiSetFeatureStateW(install, L"Startup", INSTALLSTATE_ABSENT);
    // "NAME<TAB>PORT<TAB>STORED-NAME<TAB>STORED-PORT": what is given (empty
    // when it stays as stored) and what was stored before, which
    // WriteSettings puts back when it is gone by then (an upgrade during
    // which the older version's removal took the settings with it).
    std::wstring data = server;
    data += separator;
    if (port) data += std::to_wstring(*port);
    data += separator;
    data += stored.name;
    data += separator;
    if (stored.port) data += std::to_wstring(*stored.port);
    ::MsiSetPropertyW(install, L"WriteSettings", data.c_str());
    return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall WriteSettings(MSIHANDLE install)
{
    const std::vector<std::wstring> fields = Split(Property(install, L"CustomActionData"));
    if (fields.size() != 4) return Refuse(install, L"the settings to write are missing.");
    const std::wstring& name = fields[0];
    const std::optional<unsigned long> port = ParsePort(fields[1]);
    const std::wstring& storedName = fields[2];
    const std::wstring& storedPort = fields[3];

    HKEY created = nullptr;
    LONG status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, settingsKey, 0, nullptr, 0,
                                    KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &created, nullptr);
    if (status != ERROR_SUCCESS) {
        return Refuse(install, L"cannot create HKLM\\Software\\Tarvenix\\Memotak (error " + std::to_wstring(status) + L").");
    }
    const Key key(created);
    if (!name.empty()) {
        status = WriteName(key.get(), name);
    } else if (!storedName.empty() && !HasValue(key.get(), L"ServerName")) {
        status = WriteName(key.get(), storedName);
    }
    if (status != ERROR_SUCCESS) {
        return Refuse(install, L"cannot write ServerName (error " + std::to_wstring(status) + L").");
    }
    if (port) {
        status = WritePort(key.get(), *port);
    } else if (!storedPort.empty() && !HasValue(key.get(), L"PortNumber")) {
        status = WritePort(key.get(), std::wcstoul(storedPort.c_str(), nullptr, 10));
    }
    if (status != ERROR_SUCCESS) {
        return Refuse(install, L"cannot write PortNumber (error " + std::to_wstring(status) + L").");
    }
    return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall RemoveSettings(MSIHANDLE install)
{
    HKEY vendor = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, vendorKey, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &vendor) != ERROR_SUCCESS) {
        return ERROR_SUCCESS;
    }
    Key key(vendor);
    const LONG status = ::RegDeleteTreeW(key.get(), vendorSubkey);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        Report(install, INSTALLMESSAGE_INFO,
               L"Memotak: cannot remove HKLM\\Software\\Tarvenix\\Memotak (error " + std::to_wstring(status) + L")");
    }
    DWORD subkeys = 0, values = 0;
    const bool empty = ::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                                          nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
                       subkeys == 0 && values == 0;
    key.reset();
    if (empty) ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, vendorKey, KEY_WOW64_32KEY, 0);
    return ERROR_SUCCESS;
}

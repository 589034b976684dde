// MemotakSetup.dll, the MSI's custom actions for Memotak's settings. The
// Windows Installer's own Registry table cannot store them in the forms the
// program and the NSIS installer use (ServerName as REG_SZ without its NUL,
// PortNumber as four bytes of REG_NONE), so these actions do:
//
//   CheckSettings   immediate, before anything is changed: checks the public
//                   properties SERVER, PORT, TLS, PIN and SPN as the NSIS
//                   installer checks /SERVER=, /PORT=, /TLS, /PIN= and /SPN=,
//                   refuses a new installation without a server (unless the
//                   machine's policy names one, or SERVERBYPOLICY=1 says it
//                   will), refuses to install over the NSIS installer's
//                   Memotak, hands what is to be written to WriteSettings,
//                   and leaves the Startup feature out for NOSTARTUP=1
//   CloseProgram    immediate, after the checks and before any file is
//                   touched (installation, upgrade and removal): asks a
//                   Memotak running from the installation folder to close,
//                   and ends it when it does not, as the NSIS installer and
//                   Uninstall.exe do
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

#include "RunningPrograms.h"

namespace {

constexpr wchar_t settingsKey[] = L"Software\\Tarvenix\\Memotak";
constexpr wchar_t vendorKey[] = L"Software\\Tarvenix";
constexpr wchar_t vendorSubkey[] = L"Memotak";
constexpr wchar_t policyKey[] = L"Software\\Policies\\Tarvenix\\Memotak";
// The NSIS installer's uninstall entry.
constexpr wchar_t setupEntryKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Memotak";
constexpr std::size_t fingerprintDigits = 64;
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

// PIN's SHA-256 fingerprint in capitals without colons, or nothing when it
// is not 64 hex digits (colons anywhere, either case).
std::optional<std::wstring> ParsePin(const std::wstring& text)
{
    std::wstring digits;
    for (const wchar_t c : text) {
        if (c == L':') continue;
        if (c >= L'0' && c <= L'9') {
            digits += c;
        } else if ((c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F')) {
            digits += static_cast<wchar_t>(c & ~0x20);
        } else {
            return std::nullopt;
        }
    }
    if (digits.size() != fingerprintDigits) return std::nullopt;
    return digits;
}

// A REG_SZ value of a machine key, "" when there is none.
std::wstring MachineString(const wchar_t* path, const wchar_t* name, REGSAM view)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return {};
    const Key owned(key);
    wchar_t text[MAX_PATH + 1] = {};
    DWORD type = 0, size = sizeof text - sizeof(wchar_t);
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return {};
    }
    return std::wstring(text, wcsnlen(text, size / sizeof(wchar_t)));
}

// The server the machine's policy names (Group Policy writes the native
// view; a 32-bit Windows has only the one).
std::wstring PolicyServer()
{
    std::wstring server = MachineString(policyKey, L"ServerName", KEY_WOW64_64KEY);
    if (server.empty()) server = MachineString(policyKey, L"ServerName", KEY_WOW64_32KEY);
    return server;
}

Key OpenSettings(REGSAM access)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, settingsKey, 0, access | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) {
        return nullptr;
    }
    return Key(key);
}

// What is wrong with SPN as a Kerberos service principal ("" when
// nothing): it is stored exactly as given, but one that is blank, holds a
// control character or has no "/" (service/host) names no service.
std::wstring SpnProblem(const std::wstring& text)
{
    bool slash = false;
    bool other = false;
    for (const wchar_t c : text) {
        if (c < 32 || c == 127) return L"has a control character";
        slash = slash || c == L'/';
        other = other || c != L' ';
    }
    if (!other) return L"is blank";
    if (!slash) return L"has no /";
    return {};
}

struct Stored {
    std::wstring name;
    std::optional<DWORD> port;  // its four bytes, of whatever type
    std::wstring encryption;    // "0", "1" or "" when not stored
    std::wstring pin;           // as the program reads it, "" when not stored
    std::wstring spn;           // the service principal, "" when not stored
    std::wstring unusableName;  // a stored name the program cannot use
};

// A version's four parts ("1.0.0.412"; missing parts count as 0).
std::vector<unsigned long> VersionParts(const std::wstring& text)
{
    std::vector<unsigned long> parts;
    const wchar_t* at = text.c_str();
    while (parts.size() < 4) {
        wchar_t* end = nullptr;
        parts.push_back(std::wcstoul(at, &end, 10));
        if (*end != L'.') break;
        at = end + 1;
    }
    parts.resize(4, 0);
    return parts;
}

// The version of a related product FindRelatedProducts put into PROPERTY
// that is newer than this package in all four parts, "" when none is.
// Windows Installer compares only three: another build of this version,
// older or newer, counts as the same, and would replace it.
std::wstring NewerBuildInstalled(MSIHANDLE install, const wchar_t* property)
{
    const std::vector<unsigned long> own = VersionParts(Property(install, L"ProductVersion"));
    const std::wstring codes = Property(install, property);
    for (std::size_t start = 0; start < codes.size();) {
        std::size_t end = codes.find(L';', start);
        if (end == std::wstring::npos) end = codes.size();
        const std::wstring code = codes.substr(start, end - start);
        start = end + 1;
        wchar_t version[64] = {};
        DWORD size = 64;
        if (::MsiGetProductInfoW(code.c_str(), L"VersionString", version, &size) != ERROR_SUCCESS) continue;
        if (VersionParts(version) > own) return version;
    }
    return {};
}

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
        // carried in CustomActionData); an upgrade without SERVER= is told.
        if (!NameProblem(stored.name).empty()) {
            stored.unusableName = stored.name;
            stored.name.clear();
        }
    }
    DWORD port = 0;
    size = sizeof port;
    if (::RegQueryValueExW(key.get(), L"PortNumber", nullptr, nullptr, reinterpret_cast<BYTE*>(&port), &size) ==
            ERROR_SUCCESS &&
        size == sizeof port) {
        stored.port = port;
    }
    DWORD encryption = 0;
    size = sizeof encryption;
    if (::RegQueryValueExW(key.get(), L"Encryption", nullptr, &type, reinterpret_cast<BYTE*>(&encryption), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof encryption) {
        stored.encryption = encryption != 0 ? L"1" : L"0";
    }
    wchar_t pin[fingerprintDigits * 2] = {};
    size = sizeof pin - sizeof(wchar_t);
    if (::RegQueryValueExW(key.get(), L"ServerCertificate", nullptr, &type, reinterpret_cast<BYTE*>(pin), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
        if (const auto parsed = ParsePin(std::wstring(pin, wcsnlen(pin, size / sizeof(wchar_t))))) stored.pin = *parsed;
    }
    wchar_t spn[1024] = {};
    size = sizeof spn - sizeof(wchar_t);
    if (::RegQueryValueExW(key.get(), L"ServicePrincipal", nullptr, &type, reinterpret_cast<BYTE*>(spn), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
        const std::wstring text(spn, wcsnlen(spn, size / sizeof(wchar_t)));
        if (SpnProblem(text).empty()) stored.spn = text;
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

LONG WriteEncryption(HKEY key, const std::wstring& encryption)
{
    const DWORD value = encryption == L"1" ? 1 : 0;
    return ::RegSetValueExW(key, L"Encryption", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LONG WritePin(HKEY key, const std::wstring& pin)
{
    return ::RegSetValueExW(key, L"ServerCertificate", 0, REG_SZ, reinterpret_cast<const BYTE*>(pin.c_str()),
                            static_cast<DWORD>((pin.size() + 1) * sizeof(wchar_t)));
}

LONG WriteSpn(HKEY key, const std::wstring& spn)
{
    return ::RegSetValueExW(key, L"ServicePrincipal", 0, REG_SZ, reinterpret_cast<const BYTE*>(spn.c_str()),
                            static_cast<DWORD>((spn.size() + 1) * sizeof(wchar_t)));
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
    // The NSIS installer's Memotak shares the folder and the settings: each
    // would take the other's program away on removal.
    if (const std::wstring folder = MachineString(setupEntryKey, L"InstallLocation", KEY_WOW64_32KEY); !folder.empty()) {
        return Refuse(install, L"Memotak is installed on this computer by its Setup program, in " + folder +
                                   L". Remove it first (\"" + folder + L"\\Uninstall.exe\" /S), or upgrade it with "
                                   L"the Setup program.");
    }
    const std::wstring server = Property(install, L"SERVER");
    const std::wstring portText = Property(install, L"PORT");
    const std::wstring tlsText = Property(install, L"TLS");
    const std::wstring pinText = Property(install, L"PIN");
    const std::wstring spn = Property(install, L"SPN");
    if (const std::wstring newer = NewerBuildInstalled(install, L"WIX_UPGRADE_DETECTED"); !newer.empty()) {
        return Refuse(install, L"a newer build of Memotak (" + newer + L") is installed; this one is " +
                                   Property(install, L"ProductVersion") + L".");
    }
    const Stored stored = ReadStored();
    if (!server.empty()) {
        if (const std::wstring problem = NameProblem(server); !problem.empty()) {
            return Refuse(install, L"SERVER= " + problem + L".");
        }
    } else if (!stored.unusableName.empty() && PolicyServer().empty()) {
        return Refuse(install, L"the stored server name '" + stored.unusableName + L"' " +
                                   NameProblem(stored.unusableName) + L": give SERVER=.");
    } else if (stored.name.empty() && PolicyServer().empty() && Property(install, L"SERVERBYPOLICY") != L"1") {
        return Refuse(install, L"a new installation needs SERVER= (the message server's name or address), or "
                               L"SERVERBYPOLICY=1 when Group Policy names the server.");
    }
    std::optional<unsigned long> port;
    if (!portText.empty()) {
        port = ParsePort(portText);
        if (!port) return Refuse(install, L"PORT= needs a port number from 1 to 65535, not '" + portText + L"'.");
    } else if (!stored.port) {
        port = defaultPort;
    }
    if (!tlsText.empty() && tlsText != L"0" && tlsText != L"1") {
        return Refuse(install, L"TLS= is 1 (encrypted) or 0 (plain), not '" + tlsText + L"'.");
    }
    std::wstring pin;
    if (!pinText.empty()) {
        const std::optional<std::wstring> parsed = ParsePin(pinText);
        if (!parsed) {
            return Refuse(install, L"PIN= needs the SHA-256 fingerprint of the server's certificate (64 hex "
                                   L"digits, colons allowed), not '" + pinText + L"'.");
        }
        pin = *parsed;
    }
    if (!spn.empty()) {
        if (const std::wstring problem = SpnProblem(spn); !problem.empty()) {
            return Refuse(install, L"SPN= needs the server's Kerberos service principal, such as "
                                   L"memotak/chat.example.com; '" + spn + L"' " + problem + L".");
        }
    }
    // NOSTARTUP=1 leaves the Startup entry out.
    if (!Property(install, L"NOSTARTUP").empty()) ::MsiSetFeatureStateW(install, L"Startup", INSTALLSTATE_ABSENT);
    // "NAME PORT TLS PIN SPN STORED-NAME STORED-PORT STORED-TLS STORED-PIN
    // STORED-SPN",
    // tab-separated: what is given (empty when it stays as stored) and
    // what was stored before, which WriteSettings puts back when it is gone
    // by then (an upgrade during which the older version's removal took the
    // settings with it).
    std::wstring data;
    for (const std::wstring& field :
         {server, port ? std::to_wstring(*port) : std::wstring(), tlsText, pin, spn, stored.name,
          stored.port ? std::to_wstring(*stored.port) : std::wstring(), stored.encryption, stored.pin, stored.spn}) {
        data += field;
        data += separator;
    }
    data.pop_back();
    ::MsiSetPropertyW(install, L"WriteSettings", data.c_str());
    return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall CloseProgram(MSIHANDLE install)
{
    std::wstring folder = Property(install, L"INSTALLDIR");
    if (folder.empty()) return ERROR_SUCCESS;
    setup::CloseRunningPrograms(setup::WithoutTrailingSlash(folder));
    if (!setup::RunningPrograms(setup::WithoutTrailingSlash(folder)).empty()) {
        Report(install, INSTALLMESSAGE_INFO, L"Memotak: a running Memotak could not be ended");
    }
    return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall WriteSettings(MSIHANDLE install)
{
    const std::vector<std::wstring> fields = Split(Property(install, L"CustomActionData"));
    if (fields.size() != 10) return Refuse(install, L"the settings to write are missing.");
    const std::wstring& name = fields[0];
    const std::optional<unsigned long> port = ParsePort(fields[1]);
    const std::wstring& encryption = fields[2];
    const std::wstring& pin = fields[3];
    const std::wstring& spn = fields[4];
    const std::wstring& storedName = fields[5];
    const std::wstring& storedPort = fields[6];
    const std::wstring& storedEncryption = fields[7];
    const std::wstring& storedPin = fields[8];
    const std::wstring& storedSpn = fields[9];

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
    if (!encryption.empty()) {
        status = WriteEncryption(key.get(), encryption);
    } else if (!storedEncryption.empty() && !HasValue(key.get(), L"Encryption")) {
        status = WriteEncryption(key.get(), storedEncryption);
    }
    if (status != ERROR_SUCCESS) {
        return Refuse(install, L"cannot write Encryption (error " + std::to_wstring(status) + L").");
    }
    if (!pin.empty()) {
        status = WritePin(key.get(), pin);
    } else if (!storedPin.empty() && !HasValue(key.get(), L"ServerCertificate")) {
        status = WritePin(key.get(), storedPin);
    }
    if (status != ERROR_SUCCESS) {
        return Refuse(install, L"cannot write ServerCertificate (error " + std::to_wstring(status) + L").");
    }
    if (!spn.empty()) {
        status = WriteSpn(key.get(), spn);
    } else if (!storedSpn.empty() && !HasValue(key.get(), L"ServicePrincipal")) {
        status = WriteSpn(key.get(), storedSpn);
    }
    if (status != ERROR_SUCCESS) {
        return Refuse(install, L"cannot write ServicePrincipal (error " + std::to_wstring(status) + L").");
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

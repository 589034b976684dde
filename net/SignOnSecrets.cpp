/*
 * Keeps each sign-on secret as an encrypted binary registry value. Store and Find both build the
 * value's name with ValueName and also pass it to the encryption as entropy, so the two must agree
 * on it byte for byte. Store encrypts, writes, then calls Find to compare what comes back. No
 * state is held beyond the key's path; each call opens the registry anew.
 */
#include "SignOnSecrets.h"

#include <windows.h>
#include <wincrypt.h>

#include <algorithm>

#include "Handles.h"

namespace {

// A protected secret of 32 bytes takes some 250; anything past this is no
// value of ours.
constexpr DWORD maxStoredBytes = 8192;

// Borrows the bytes without copying, so the buffer must outlive the blob. The const_cast is there
// because DATA_BLOB has only a non-const pointer, for input too.
DATA_BLOB Blob(const void* data, std::size_t size)
{
    return DATA_BLOB{static_cast<DWORD>(size), static_cast<BYTE*>(const_cast<void*>(data))};
}

}  // namespace

// Only A to Z in the host are folded, whatever the locale; the user's case stays:
// "Server.Example", 5555, "JSmith" gives "server.example:5555 JSmith". Changing this format would
// orphan stored secrets, which could be neither found nor decrypted.
std::string CSignOnSecrets::ValueName(const std::string& host, unsigned short port, const std::string& user)
{
    std::string name = host;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return name + ":" + std::to_string(port) + " " + user;
}

CSignOnSecrets::Read CSignOnSecrets::Find(const std::string& host, unsigned short port, const std::string& user) const
{
    Read read;
    HKEY opened = nullptr;
    LONG status = ::RegOpenKeyExA(HKEY_CURRENT_USER, key_.c_str(), 0, KEY_QUERY_VALUE, &opened);
    // No key yet means nothing was ever stored: kind None, as for a missing value below, not an
    // error.
    if (status == ERROR_FILE_NOT_FOUND) return read;
    if (status != ERROR_SUCCESS) {
        read.kind = Read::Kind::Unreadable;
        read.error = static_cast<unsigned long>(status);
        return read;
    }
    const UniqueKey key(opened);
    const std::string name = ValueName(host, port, user);
    std::vector<BYTE> stored(maxStoredBytes);
    DWORD size = maxStoredBytes;
    DWORD type = REG_NONE;
    status = ::RegQueryValueExA(key, name.c_str(), nullptr, &type, stored.data(), &size);
    if (status == ERROR_FILE_NOT_FOUND) return read;
    // Set ahead of the checks so that every early return below reports Unreadable; only a finished
    // decryption changes it to Secret.
    read.kind = Read::Kind::Unreadable;
    if (status != ERROR_SUCCESS) {
        read.error = static_cast<unsigned long>(status);
        return read;
    }
    if (type != REG_BINARY || size == 0 || size > maxStoredBytes) {
        read.error = ERROR_INVALID_DATA;
        return read;
    }
    DATA_BLOB in = Blob(stored.data(), size);
    DATA_BLOB entropy = Blob(name.data(), name.size());
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        read.error = ::GetLastError() != 0 ? ::GetLastError() : ERROR_INVALID_DATA;
        return read;
    }
    read.secret.assign(out.pbData, out.pbData + out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    read.kind = Read::Kind::Secret;
    return read;
}

unsigned long CSignOnSecrets::Store(const std::string& host, unsigned short port, const std::string& user,
                                    const std::vector<std::uint8_t>& secret) const
{
    const std::string name = ValueName(host, port, user);
    DATA_BLOB in = Blob(secret.data(), secret.size());
    DATA_BLOB entropy = Blob(name.data(), name.size());
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, L"Memotak sign-on", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return ::GetLastError() != 0 ? ::GetLastError() : ERROR_INVALID_DATA;
    }
    const std::vector<BYTE> sealed(out.pbData, out.pbData + out.cbData);
    ::LocalFree(out.pbData);
    // The same limit as Find's buffer, so nothing is written that Find would be too small to read.
    if (sealed.empty() || sealed.size() > maxStoredBytes) return ERROR_INVALID_DATA;

    HKEY created = nullptr;
    LONG status = ::RegCreateKeyExA(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                    nullptr, &created, nullptr);
    if (status != ERROR_SUCCESS) return static_cast<unsigned long>(status);
    {
        const UniqueKey key(created);
        status = ::RegSetValueExA(key, name.c_str(), 0, REG_BINARY, sealed.data(), static_cast<DWORD>(sealed.size()));
        if (status != ERROR_SUCCESS) return static_cast<unsigned long>(status);
    }
    // Only a secret that reads back counts as kept: the server forgets the
    // one before it soon.
    const Read back = Find(host, port, user);
    // Find gives every Unreadable a nonzero error, so this cannot be mistaken for success.
    if (back.kind == Read::Kind::Unreadable) return back.error;
    if (back.kind != Read::Kind::Secret || back.secret != secret) return ERROR_INVALID_DATA;
    return 0;
}

// Uninstall.exe, Memotak's uninstaller, in the installation folder beside
// Memotak.exe. The NSIS installer packs it; it is a program of its own
// rather than one NSIS writes, because an NSIS uninstaller copies itself
// away and returns at once, and one run where it is holds its own file open
// and cannot move it: this one runs where it is, so that
//   "C:\Program Files\Memotak\Uninstall.exe" /S
// returns only once everything is removed, and still leaves no file behind.
//
// It removes what the installer made: the program, the uninstaller itself
// and the folder, and, when that folder is the installation the uninstall
// entry names, the Start menu and Startup entries, the machine's settings
// (HKLM\Software\Tarvenix\Memotak, 32-bit view) and the uninstall entry.
// Each user's HKCU\Software\Tarvenix\Memotak stays. A Memotak running from
// the folder is asked to close (WM_CLOSE, which ends it as its Exit command
// does) and ended when it does not.
//
// Exit codes: 0 removed; 1 cancelled; 2 something could not be removed;
// 3010 removed, but a file in use goes only at the next restart.
#include <windows.h>
#include <shlobj.h>

#include "RunningPrograms.h"

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace setup;

constexpr int exitRemoved = 0;
constexpr int exitCancelled = 1;
constexpr int exitFailed = 2;
constexpr int exitRestartNeeded = 3010;

constexpr wchar_t shortcutName[] = L"\\Memotak.lnk";
constexpr wchar_t vendorKey[] = L"Software\\Tarvenix";
constexpr wchar_t settingsSubkey[] = L"Memotak";
constexpr wchar_t uninstallParent[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr wchar_t uninstallSubkey[] = L"Memotak";
constexpr wchar_t title[] = L"Memotak Uninstall";

struct KeyCloser {
    void operator()(HKEY key) const { ::RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

std::wstring OwnPath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

Key OpenMachineKey(const wchar_t* path, REGSAM access)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, access | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) return nullptr;
    return Key(key);
}

// The folder the uninstall entry names, "" when there is none.
std::wstring RegisteredFolder()
{
    const std::wstring path = std::wstring(uninstallParent) + L"\\" + uninstallSubkey;
    const Key key = OpenMachineKey(path.c_str(), KEY_QUERY_VALUE);
    if (!key) return {};
    wchar_t folder[MAX_PATH + 1] = {};
    DWORD type = 0, size = sizeof folder - sizeof(wchar_t);
    if (::RegQueryValueExW(key.get(), L"InstallLocation", nullptr, &type, reinterpret_cast<BYTE*>(folder), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return {};
    }
    return folder;
}

// ---------------------------------------------------------------- removal

class CRemoval {
public:
    explicit CRemoval(std::wstring self) : self_(std::move(self)), folder_(FolderOf(self_)) {}

    const std::wstring& Folder() const { return folder_; }

    void RemoveFile(const std::wstring& path)
    {
        if (::DeleteFileW(path.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND ||
            ::GetLastError() == ERROR_PATH_NOT_FOUND) {
            return;
        }
        // In use: Windows deletes it at the next restart.
        if (::MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
            restartNeeded_ = true;
        } else {
            failed_ = true;
        }
    }

    // A running program cannot be deleted, but it can be moved within its
    // volume: into the temporary folder, where Windows deletes it at the
    // next restart, so that the installation folder can go now.
    void RemoveSelf()
    {
        wchar_t temp[MAX_PATH + 1] = {};
        const DWORD length = ::GetTempPathW(MAX_PATH, temp);
        if (length > 0 && length < MAX_PATH) {
            const std::wstring moved =
                std::wstring(temp) + L"Memotak-Uninstall-" + std::to_wstring(::GetCurrentProcessId()) + L".exe";
            if (::MoveFileExW(self_.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING)) {
                ::MoveFileExW(moved.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
                return;
            }
        }
        RemoveFile(self_);
    }

    // The folder goes when it is empty; when files in it go only at the
    // restart, it goes after them. Files that are not Memotak's keep it.
    void RemoveFolder()
    {
        if (::RemoveDirectoryW(folder_.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND) return;
        if (restartNeeded_) ::MoveFileExW(folder_.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    }

    void RemoveShortcut(int folderId)
    {
        wchar_t folder[MAX_PATH] = {};
        if (::SHGetFolderPathW(nullptr, folderId, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK) return;
        RemoveFile(std::wstring(folder) + shortcutName);
    }

    // PARENT\NAME and everything below it, in the 32-bit view.
    void RemoveKey(const wchar_t* parent, const wchar_t* name)
    {
        const Key key = OpenMachineKey(parent, KEY_ALL_ACCESS);
        if (!key) return;
        const LONG status = ::RegDeleteTreeW(key.get(), name);
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) failed_ = true;
    }

    // The vendor's key, when nothing else of the vendor is left in it.
    void RemoveVendorKeyIfEmpty()
    {
        DWORD subkeys = 0, values = 0;
        {
            const Key key = OpenMachineKey(vendorKey, KEY_QUERY_VALUE);
            if (!key || ::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                                           nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
                return;
            }
        }
        if (subkeys == 0 && values == 0) ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, vendorKey, KEY_WOW64_32KEY, 0);
    }

    int ExitCode() const
    {
        if (failed_) return exitFailed;
        return restartNeeded_ ? exitRestartNeeded : exitRemoved;
    }

private:
    std::wstring self_;
    std::wstring folder_;
    bool restartNeeded_ = false;
    bool failed_ = false;
};

bool IsSilent()
{
    int count = 0;
    wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!words) return false;
    bool silent = false;
    for (int i = 1; i < count; i++) silent = silent || ::lstrcmpiW(words[i], L"/S") == 0;
    ::LocalFree(words);
    return silent;
}

void Tell(bool silent, const wchar_t* text, UINT icon)
{
    if (!silent) ::MessageBoxW(nullptr, text, title, MB_OK | icon);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    const bool silent = IsSilent();
    if (!silent && ::MessageBoxW(nullptr, L"Remove Memotak from this computer?", title,
                                 MB_YESNO | MB_ICONQUESTION) != IDYES) {
        return exitCancelled;
    }
    CRemoval removal(OwnPath());
    // Only the installation that the uninstall entry names owns the entries
    // and the settings; a stale copy elsewhere takes only its own files.
    const bool registered = SamePath(RegisteredFolder(), removal.Folder());

    CloseRunningPrograms(removal.Folder());
    if (registered) {
        removal.RemoveShortcut(CSIDL_COMMON_PROGRAMS);
        removal.RemoveShortcut(CSIDL_COMMON_STARTUP);
    }
    removal.RemoveFile(removal.Folder() + L"\\" + programExe);
    removal.RemoveSelf();
    removal.RemoveFolder();
    if (registered) {
        // The machine's settings go; each user's stay.
        removal.RemoveKey(vendorKey, settingsSubkey);
        removal.RemoveVendorKeyIfEmpty();
        removal.RemoveKey(uninstallParent, uninstallSubkey);
    }

    const int code = removal.ExitCode();
    if (code == exitRestartNeeded) {
        Tell(silent, L"Memotak is removed. Some of its files are in use: they go when Windows restarts.",
             MB_ICONINFORMATION);
    } else if (code == exitFailed) {
        Tell(silent, L"Memotak could not be removed completely.", MB_ICONWARNING);
    } else {
        Tell(silent, L"Memotak is removed.", MB_ICONINFORMATION);
    }
    return code;
}

// What the uninstaller and the MSI's custom actions share: a running
// Memotak holds its program file, so that neither an upgrade nor a removal
// can replace or delete it. Both ask it to close first, as the NSIS
// installer does.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace setup {

inline constexpr wchar_t programExe[] = L"Memotak.exe";

// How long a running Memotak gets to close by itself, and to end once told.
inline constexpr DWORD closeWaitMs = 10000;
inline constexpr DWORD endWaitMs = 5000;
inline constexpr DWORD pollMs = 100;

struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

inline Handle OwnHandle(HANDLE handle)
{
    return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

inline std::wstring FolderOf(const std::wstring& path)
{
    return path.substr(0, path.find_last_of(L'\\'));
}

inline std::wstring WithoutTrailingSlash(std::wstring path)
{
    while (path.size() > 3 && path.back() == L'\\') path.pop_back();
    return path;
}

inline bool SamePath(const std::wstring& a, const std::wstring& b)
{
    const std::wstring left = WithoutTrailingSlash(a), right = WithoutTrailingSlash(b);
    return ::CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                                  static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}


// Whether process ID runs a program from FOLDER; true too when its image
// cannot be read, so that nothing that may hold the folder's file is missed.
inline bool RunsFrom(DWORD id, const std::wstring& folder)
{
    const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    if (!process) return true;
    std::wstring image(MAX_PATH, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (!::QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) return true;
    image.resize(size);
    return SamePath(FolderOf(image), folder);
}

// The Memotak.exe processes that run the program of FOLDER.
inline std::vector<DWORD> RunningPrograms(const std::wstring& folder)
{
    std::vector<DWORD> ids;
    const Handle snapshot = OwnHandle(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return ids;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        if (::lstrcmpiW(entry.szExeFile, programExe) == 0 && RunsFrom(entry.th32ProcessID, folder)) {
            ids.push_back(entry.th32ProcessID);
        }
    }
    return ids;
}

inline BOOL CALLBACK PostClose(HWND window, LPARAM context)
{
    const auto& ids = *reinterpret_cast<const std::vector<DWORD>*>(context);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    for (const DWORD id : ids) {
        if (id == owner) ::PostMessageW(window, WM_CLOSE, 0, 0);
    }
    return TRUE;
}

inline bool WaitUntilNoneRun(const std::wstring& folder, DWORD limitMs)
{
    for (DWORD waited = 0;; waited += pollMs) {
        if (RunningPrograms(folder).empty()) return true;
        if (waited >= limitMs) return false;
        ::Sleep(pollMs);
    }
}

// Asks every Memotak running from FOLDER to close, as taskkill without /F
// does, waits until they have, and ends the ones that do not within
// closeWaitMs. A Memotak run from elsewhere is left alone.
inline void CloseRunningPrograms(const std::wstring& folder)
{
    const std::vector<DWORD> ids = RunningPrograms(folder);
    if (ids.empty()) return;
    ::EnumWindows(PostClose, reinterpret_cast<LPARAM>(&ids));
    if (WaitUntilNoneRun(folder, closeWaitMs)) return;
    for (const DWORD id : RunningPrograms(folder)) {
        const Handle process(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id));
        if (!process) continue;
        ::TerminateProcess(process.get(), 1);
        ::WaitForSingleObject(process.get(), endWaitMs);
    }
}

}  // namespace setup

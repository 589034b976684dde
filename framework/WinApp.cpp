/*
 * Registers the application object for AfxGetApp, pumps messages until the program quits and keeps
 * integer settings in the per-user registry. Each profile call opens its section's key anew and
 * closes it on return. SetRegistryKey has to come first: without it reads give the default and
 * writes return FALSE.
 */
#include "WinApp.h"

#include <cassert>

#include "Instance.h"
#include "Handles.h"
#include "Wnd.h"

namespace {
// Null before any constructor runs, so a static application object can register itself during
// start-up.
CWinApp* theApplication = nullptr;
}

CWinApp* AfxGetApp()
{
    return theApplication;
}

CWinApp::CWinApp()
{
    assert(theApplication == nullptr && "a program has one application object");
    theApplication = this;
}

CWinApp::~CWinApp()
{
    theApplication = nullptr;
}

int CWinApp::Run()
{
    // GetMessageA gives 0 for WM_QUIT and -1 on failure; both end the loop. The quit code is
    // dropped in favour of ExitInstance's result.
    MSG message;
    while (::GetMessageA(&message, nullptr, 0, 0) > 0) AfxDispatchMessage(message);
    return ExitInstance();
}

void CWinApp::SetRegistryKey(const char* key)
{
    registryKey_ = key;
}

HKEY CWinApp::OpenSection(const char* section) const
{
    if (registryKey_.IsEmpty()) return nullptr;
    std::string path = "Software\\";
    path += registryKey_.Str();
    path += '\\';
    path += AfxGetAppName().Str();
    path += '\\';
    path += section;
    HKEY opened = nullptr;
    if (::RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                          nullptr, &opened, nullptr) != ERROR_SUCCESS) {
        return nullptr;
    }
    // The caller must close this key; both profile methods do so through UniqueKey.
    return opened;
}

UINT CWinApp::GetProfileInt(const char* section, const char* entry, int defaultValue)
{
    const UniqueKey key(OpenSection(section));
    if (!key) return static_cast<UINT>(defaultValue);
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    // A value longer than four bytes fails the query itself; the size check catches shorter ones.
    if (::RegQueryValueExA(key, entry, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value) {
        return static_cast<UINT>(defaultValue);
    }
    return value;
}

BOOL CWinApp::WriteProfileInt(const char* section, const char* entry, int value)
{
    const UniqueKey key(OpenSection(section));
    if (!key) return FALSE;
    // -1 is stored as 0xFFFFFFFF, and casting GetProfileInt's UINT back to int restores it.
    const DWORD stored = static_cast<DWORD>(value);
    return ::RegSetValueExA(key, entry, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&stored), sizeof stored) ==
           ERROR_SUCCESS;
}

int CWinApp::DoMessageBox(const char* text, UINT type, HWND owner)
{
    return ShowMessageBox(text, type, owner);
}

int CWinApp::ShowMessageBox(const char* text, UINT type, HWND owner)
{
    return ::MessageBoxA(owner, text, AfxGetAppName(), type);
}

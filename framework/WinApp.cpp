#include "WinApp.h"

#include <cassert>

#include "Afx.h"
#include "Handles.h"
#include "Wnd.h"

namespace {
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
    MSG message;
    while (::GetMessageA(&message, nullptr, 0, 0) > 0) {
        if (CWnd::PreTranslateInTree(&message)) continue;
        ::TranslateMessage(&message);
        ::DispatchMessageA(&message);
    }
    return ExitInstance();
}

void CWinApp::SetRegistryKey(const char* key)
{
    registryKey_ = key;
}

UINT CWinApp::GetProfileInt(const char* section, const char* entry, int defaultValue)
{
    if (registryKey_.IsEmpty()) return static_cast<UINT>(defaultValue);
    std::string path = "Software\\";
    path += registryKey_.Str();
    path += '\\';
    path += AfxGetAppName().Str();
    path += '\\';
    path += section;

    HKEY opened = nullptr;
    if (::RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_READ | KEY_WRITE, nullptr, &opened, nullptr) != ERROR_SUCCESS) {
        return static_cast<UINT>(defaultValue);
    }
    const UniqueKey key(opened);
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    if (::RegQueryValueExA(key, entry, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value) {
        return static_cast<UINT>(defaultValue);
    }
    return value;
}

// CWinApp: the application object. A program defines exactly one, as a
// static object; the framework's WinMain runs it.
#pragma once

#include <windows.h>

#include "String.h"

class CWnd;

class CWinApp {
public:
    CWinApp();
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // Sets the program up. Returning FALSE ends the program at once;
    // TRUE enters the application's message loop (Run).
    virtual BOOL InitInstance() { return TRUE; }
    virtual int Run();
    virtual int ExitInstance() { return 0; }

    // Places the per-user profile under HKEY_CURRENT_USER\Software\<key>\<application name>.
    void SetRegistryKey(const char* key);
    // Reads a REG_DWORD from the profile section `section`. Creates the
    // profile keys when they are missing (not the value); `defaultValue`
    // when the value is missing or not a DWORD.
    UINT GetProfileInt(const char* section, const char* entry, int defaultValue);

    CWnd* m_pMainWnd = nullptr;

private:
    CString registryKey_;
};

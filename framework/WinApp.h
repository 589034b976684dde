// CWinApp: the application object. A program defines exactly one, as a
// static object; the framework's WinMain runs it.
#pragma once

#include <windows.h>

#include "String.h"

class CWnd;
class CWinApp;

// The one application object, or null in a program without one (the tests).
CWinApp* AfxGetApp();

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
    // Writes a REG_DWORD into the profile section `section`, creating the
    // keys as needed; FALSE when it cannot be stored.
    BOOL WriteProfileInt(const char* section, const char* entry, int value);

    // Shows every message box of AfxMessageBox, captioned with the
    // application's name; a program (or a test) may watch or answer them.
    virtual int DoMessageBox(const char* text, UINT type, HWND owner);
    static int ShowMessageBox(const char* text, UINT type, HWND owner);

    // The main window: the default owner of dialogs and message boxes and
    // the tray icon's command target while it has none of its own.
    CWnd* GetMainWnd() const { return mainWnd_; }

protected:
    // The application names its main window for the time it runs.
    void SetMainWnd(CWnd* window) { mainWnd_ = window; }

private:
    // The profile section's key, opened (and made when missing) for reading
    // and writing; null when there is no profile.
    HKEY OpenSection(const char* section) const;

    CString registryKey_;
    CWnd* mainWnd_ = nullptr;
};

/*
 * Finds the main window and a default owner, and shows message boxes through the application
 * object when there is one. The string-table overload ends in the text overload, so icon and owner
 * are chosen in one place.
 */
#include "Afx.h"

#include "WinApp.h"
#include "Wnd.h"

CWnd* AfxGetMainWnd()
{
    CWinApp* app = AfxGetApp();
    return app != nullptr ? app->GetMainWnd() : nullptr;
}

HWND AfxGetDefaultOwner()
{
    const HWND active = ::GetActiveWindow();
    if (active != nullptr && CWnd::FromHandlePermanent(active) != nullptr) return active;
    CWnd* main = AfxGetMainWnd();
    return main != nullptr ? main->GetSafeHwnd() : nullptr;
}

int AfxMessageBox(const char* text, UINT type)
{
    // MB_OK is zero, so a box with only an OK button and no icon qualifies; one with MB_YESNO or
    // MB_ICONHAND is left as given.
    if ((type & MB_ICONMASK) == 0 && (type & MB_TYPEMASK) == MB_OK) type |= MB_ICONEXCLAMATION;
    const HWND owner = AfxGetDefaultOwner();
    if (CWinApp* app = AfxGetApp(); app != nullptr) return app->DoMessageBox(text, type, owner);
    return CWinApp::ShowMessageBox(text, type, owner);
}

int AfxMessageBox(UINT stringId, UINT type)
{
    return AfxMessageBox(AfxLoadString(stringId), type);
}

// The user-interface services of the class library that need both the
// application object and the windows: the main window, the owner of a
// window opened without a parent, and the application's message boxes.
#pragma once

#include <windows.h>

#include "Instance.h"
#include "String.h"

#include "WinApp.h"

class CWnd;

// The application's main window object, or null.
CWnd* AfxGetMainWnd();

// The window that should own a dialog or message box opened without an
// explicit parent: the active window when it is one of ours, else the main
// window. May be null.
HWND AfxGetDefaultOwner();

// A message box captioned with the application's name. A plain OK box gets
// the exclamation icon. The application object shows it (CWinApp::DoMessageBox).
int AfxMessageBox(const char* text, UINT type = MB_OK);
// The same, with the text from the string table.
int AfxMessageBox(UINT stringId, UINT type = MB_OK);

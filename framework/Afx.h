// Process-wide services of the class library.
#pragma once

#include <windows.h>

#include "String.h"

class CWinApp;
class CWnd;

HINSTANCE AfxGetInstanceHandle();
// The one application object, or null in a program without one (the tests).
CWinApp* AfxGetApp();
// The application's name: the program file's name without its extension.
const CString& AfxGetAppName();
// The application's main window object, or null.
CWnd* AfxGetMainWnd();

// The window that should own a dialog or message box opened without an
// explicit parent: the active window when it is one of ours, else the main
// window. May be null.
HWND AfxGetDefaultOwner();

// A message box captioned with the application's name. A plain OK box gets
// the exclamation icon.
int AfxMessageBox(const char* text, UINT type = MB_OK);
// The same, with the text from the string table.
int AfxMessageBox(UINT stringId, UINT type = MB_OK);

// Loads a string from the program's string table.
CString AfxLoadString(UINT stringId);

// What the program is: its module, its name and its string table. The lowest
// services of the class library; everything else may stand on them.
#pragma once

#include <windows.h>

#include "String.h"

HINSTANCE AfxGetInstanceHandle();
// The application's name: the program file's name without its extension.
const CString& AfxGetAppName();
// Loads a string from the program's string table.
CString AfxLoadString(UINT stringId);

// Where the shell shows a notification-area icon, as the shell itself says
// (Shell_NotifyIconGetRect, on Windows 7 and later). Looked up at run time,
// so that the program still starts where the shell lacks it.
#pragma once

#include <windows.h>

#include <optional>

// The icon's rectangle on the screen, or nothing when the shell cannot say.
std::optional<RECT> ShellIconRect(HWND window, UINT iconId);

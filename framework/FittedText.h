// Text for a message box that stays inside the work area, whatever its
// source: a line too wide for the screen is broken (at a blank where there
// is one), and a text too tall is cut with a note of how much was left out.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "String.h"

// `text` as a message box shown on the monitor of `anchor` (the primary one
// when null) can hold it: rows of at most a quarter of the work area's
// width, in the system's message font, and no more of them than fill half
// its height even when the box breaks them again at half that width. The
// box's frame, icon and button then fit around it.
CString FitTextToWorkArea(std::string_view text, HWND anchor = nullptr);

// What a cut text ends with: "[12,345 more characters not shown]".
std::string LeftOutMarker(std::size_t count);

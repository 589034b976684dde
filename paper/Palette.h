// The colours of the small pale-yellow windows: the notes, the compose
// dialog, the information dialog and the quick bar.
#pragma once

#include <windows.h>

namespace palette {

// The paper every one of them is drawn on.
inline constexpr COLORREF paper = RGB(255, 255, 175);
// Text on the notes and in the compose dialog.
inline constexpr COLORREF noteInk = RGB(0, 0, 200);
// Text in the information dialog.
inline constexpr COLORREF infoInk = RGB(0, 0, 255);
// What the drag handle answers for its own colour requests.
inline constexpr COLORREF handleGrey = RGB(100, 100, 100);

}  // namespace palette

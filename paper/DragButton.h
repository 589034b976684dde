// CDragButton: the hand button in the top-left corner of the windows that
// have no caption bar (the notes, the compose dialog, the quick bar). While
// the left mouse button is held on it, the window it sits on follows the
// cursor.
#pragma once

#include "Button.h"
#include "Handles.h"
#include "Palette.h"

class CDragButton : public CMapped<CDragButton, CButton> {
public:
    static const MessageEntries messageEntries;

    // The owner switches dragging on while it initialises its dialog.
    int dragEnabled = 0;

    // What the handle answers its own colour requests with.
    HBRUSH HandleBrush() const { return handleBrush_; }

    // Where the cursor sits on the dragged window, from its outer top-left
    // corner: on the handle in every owner.
    static constexpr int grabOffset = 10;

private:
    CBrush handleBrush_{palette::handleGrey};

    HBRUSH OnCtlColor(HDC dc, HWND control, UINT kind);
    void OnMouseMove(UINT flags, POINT point);
};

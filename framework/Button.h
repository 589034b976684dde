// CButton: a push button (or another control of the "Button" class),
// usually a dialog template's control bound by DDX_Control.
//
// A button asks its parent for its colours (WM_CTLCOLORBTN goes to the
// parent window); the framework leaves those requests with the parent and
// does not pass them on to the button's object.
#pragma once

#include "Wnd.h"

class CButton : public CWnd {
public:
    // The icon shown instead of the text (a BS_ICON button); returns the
    // previous one. The button does not own the icon.
    HICON SetIcon(HICON icon) { return SetIcon(GetSafeHwnd(), icon); }
    // The same for a button that has no object of its own.
    static HICON SetIcon(HWND button, HICON icon);
};

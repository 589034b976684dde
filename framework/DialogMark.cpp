/*
 * Raises the window recorded by Mark until Hold's destructor clears it.
 */
#include "DialogMark.h"

bool CDialogMark::BringForward() const
{
    if (window_ == nullptr) return false;
    ::SetForegroundWindow(window_);
    return true;
}

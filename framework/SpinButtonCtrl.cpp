/*
 * Drives the up-down control with its 32-bit messages, since the older 16-bit ones cannot carry a
 * full int.
 */
#include "SpinButtonCtrl.h"

void CSpinButtonCtrl::SetRange32(int lower, int upper)
{
    SendMessage(UDM_SETRANGE32, static_cast<WPARAM>(lower), static_cast<LPARAM>(upper));
}

void CSpinButtonCtrl::GetRange32(int& lower, int& upper) const
{
    ::SendMessageA(GetSafeHwnd(), UDM_GETRANGE32, reinterpret_cast<WPARAM>(&lower), reinterpret_cast<LPARAM>(&upper));
}

int CSpinButtonCtrl::SetPos32(int position)
{
    // The control answers with the previous position, not the new one.
    return static_cast<int>(SendMessage(UDM_SETPOS32, 0, static_cast<LPARAM>(position)));
}

int CSpinButtonCtrl::GetPos32() const
{
    return static_cast<int>(::SendMessageA(GetSafeHwnd(), UDM_GETPOS32, 0, 0));
}

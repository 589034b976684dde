/*
 * Sends BM_SETIMAGE to swap a button's icon and hands back the previous one.
 */
#include "Button.h"

HICON CButton::SetIcon(HWND button, HICON icon)
{
    return reinterpret_cast<HICON>(::SendMessageA(button, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(icon)));
}

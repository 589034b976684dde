#include "Button.h"

const CRuntimeClass CButton::classCButton{"CButton", &CWnd::classCWnd};

HICON CButton::SetIcon(HICON icon)
{
    return reinterpret_cast<HICON>(
        ::SendMessageA(GetSafeHwnd(), BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(icon)));
}

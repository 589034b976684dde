// CSpinButtonCtrl: an up-down control ("msctls_updown32"), usually a dialog
// template's control bound by DDX_Control.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include "Wnd.h"

class CSpinButtonCtrl : public CWnd {
public:
    // The up arrow counts towards `upper`: with lower < upper, up is +1.
    void SetRange32(int lower, int upper);
    void GetRange32(int& lower, int& upper) const;
    int SetPos32(int position);
    int GetPos32() const;
};

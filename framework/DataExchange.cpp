#include "DataExchange.h"

#include "Afx.h"
#include "Dialog.h"
#include "Wnd.h"

HWND CDataExchange::PrepareCtrl(int controlId)
{
    lastControl_ = dialog_.GetDlgItem(controlId);
    return lastControl_;
}

void CDataExchange::Fail()
{
    if (lastControl_ != nullptr) {
        ::SetFocus(lastControl_);
        ::SendMessageA(lastControl_, EM_SETSEL, 0, -1);
    }
    failed_ = true;
}

void DDX_Control(CDataExchange* dx, int controlId, CWnd& control)
{
    if (dx->Failed() || control.m_hWnd != nullptr) return;
    control.SubclassWindow(dx->PrepareCtrl(controlId));
}

void DDX_Text(CDataExchange* dx, int controlId, CString& value)
{
    if (dx->Failed()) return;
    const HWND control = dx->PrepareCtrl(controlId);
    if (dx->m_bSaveAndValidate) {
        value = GetWindowTextOf(control);
    } else {
        ::SetWindowTextA(control, value);
    }
}

void DDX_Text(CDataExchange* dx, int controlId, COleDateTime& value)
{
    if (dx->Failed()) return;
    const HWND control = dx->PrepareCtrl(controlId);
    if (!dx->m_bSaveAndValidate) {
        ::SetWindowTextA(control, value.Format());
        return;
    }
    if (!value.ParseDateTime(GetWindowTextOf(control))) {
        AfxMessageBox(ddxDateTimeFailureText);
        dx->Fail();
    }
}

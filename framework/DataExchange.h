// Dialog data exchange: moves values between a dialog's controls and its
// fields, in either direction, and validates them on the way in.
//
// A failed validation tells the user, puts the focus on the control and
// marks the exchange failed; the exchanges after it do nothing, and
// UpdateData reports the failure. No exceptions are involved.
#pragma once

#include <windows.h>

#include "OleDateTime.h"
#include "String.h"

class CDialog;
class CWnd;

class CDataExchange {
public:
    CDataExchange(CDialog& dialog, bool saveAndValidate) : m_bSaveAndValidate(saveAndValidate), dialog_(dialog) {}

    // True while the fields are stored and validated, false while the
    // controls are filled.
    const bool m_bSaveAndValidate;

    // The control with this id, remembered as the one to focus on failure.
    HWND PrepareCtrl(int controlId);
    // Tells the user nothing more (they have been told) and marks the
    // exchange failed.
    void Fail();
    bool Failed() const { return failed_; }
    // The control of the exchange before (what a DDV_ call checks).
    HWND LastControl() const { return lastControl_; }

private:
    CDialog& dialog_;
    HWND lastControl_ = nullptr;
    bool failed_ = false;
};

// Binds the control to `control` (subclasses it) the first time; a missing
// control binds nothing.
void DDX_Control(CDataExchange* dx, int controlId, CWnd& control);
void DDX_Text(CDataExchange* dx, int controlId, CString& value);
// An unsigned decimal number: blanks around it allowed, nothing else; a
// field that is empty, not a number or beyond 32 bits fails the exchange
// with ddxUnsignedFailureText.
void DDX_Text(CDataExchange* dx, int controlId, unsigned long& value);
// A check box: 1 ticked, 0 clear (an indeterminate box reads as 1).
void DDX_Check(CDataExchange* dx, int controlId, int& value);
// After the DDX_Text of an edit: when the dialog is filled, the edit takes
// at most `maxChars` characters (EM_LIMITTEXT); when the fields are stored,
// a longer text fails with a message naming the limit.
void DDV_MaxChars(CDataExchange* dx, const CString& value, int maxChars);
// After the DDX_Text of a number: when the fields are stored, a value
// outside minimum..maximum fails with a message naming the range.
void DDV_MinMaxULong(CDataExchange* dx, unsigned long value, unsigned long minimum, unsigned long maximum);
// Shown as COleDateTime::Format writes it for the user's locale, read back
// with COleDateTime::ParseDateTime; a text that does not read fails the
// exchange with ddxDateTimeFailureText.
void DDX_Text(CDataExchange* dx, int controlId, COleDateTime& value);

inline constexpr char ddxDateTimeFailureText[] = "Please enter a date and time.";
inline constexpr char ddxUnsignedFailureText[] = "Please enter a whole number (digits only).";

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
    CDataExchange(CDialog& dialog, bool saveAndValidate) : dialog_(dialog), m_bSaveAndValidate(saveAndValidate) {}

    CDialog& dialog_;
    const bool m_bSaveAndValidate;

    // The control with this id, remembered as the one to focus on failure.
    HWND PrepareCtrl(int controlId);
    // Tells the user nothing more (they have been told) and marks the
    // exchange failed.
    void Fail();
    bool Failed() const { return failed_; }

private:
    HWND lastControl_ = nullptr;
    bool failed_ = false;
};

void DDX_Control(CDataExchange* dx, int controlId, CWnd& control);
void DDX_Text(CDataExchange* dx, int controlId, CString& value);
// Shown as COleDateTime::Format writes it for the user's locale, read back
// with COleDateTime::ParseDateTime; a text that does not read fails the
// exchange with ddxDateTimeFailureText.
void DDX_Text(CDataExchange* dx, int controlId, COleDateTime& value);

inline constexpr char ddxDateTimeFailureText[] = "Please enter a date and time.";

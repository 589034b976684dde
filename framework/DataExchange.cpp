/*
 * Carries values between a dialog's controls and its fields, in the direction `m_bSaveAndValidate`
 * gives. A DDX_ function makes its control the current one through PrepareCtrl; a DDV_ function
 * takes no control id and acts on the control prepared last, so it must directly follow the DDX_
 * call for its value. The first failure is final for the exchange: later calls return at once, so
 * the user gets one message and the focus stays on the control that caused it.
 */
#include "DataExchange.h"

#include <string>
#include <string_view>
#include <optional>

#include "Afx.h"
#include "Dialog.h"
#include "Wnd.h"

HWND CDataExchange::PrepareCtrl(int controlId)
{
    // A null result is stored too, so a failure after it cannot put the focus on an earlier
    // control.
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
    // Exchanges run in both directions and repeatedly; a window already attached must not be
    // subclassed again.
    if (dx->Failed() || control.GetSafeHwnd() != nullptr) return;
    if (const HWND window = dx->PrepareCtrl(controlId); window != nullptr) control.SubclassWindow(window);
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

namespace {

// Digits only, blanks around them allowed; nothing when the text is empty,
// holds anything else or does not fit 32 bits.
std::optional<unsigned long> ReadUnsigned(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    unsigned long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so `value` cannot overflow its 64 bits: "4294967295" passes,
        // "4294967296" stops at its last digit, and leading zeros cost nothing.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<unsigned long>(value);
}

void FailWith(CDataExchange* dx, const std::string& text)
{
    // The message comes before Fail, so the focus is set after the box has closed.
    AfxMessageBox(text.c_str());
    dx->Fail();
}

}  // namespace

void DDX_Text(CDataExchange* dx, int controlId, unsigned long& value)
{
    if (dx->Failed()) return;
    const HWND control = dx->PrepareCtrl(controlId);
    if (!dx->m_bSaveAndValidate) {
        ::SetWindowTextA(control, std::to_string(value).c_str());
        return;
    }
    const std::optional<unsigned long> read = ReadUnsigned(GetWindowTextOf(control));
    if (!read) return FailWith(dx, ddxUnsignedFailureText);
    // Reached only after a successful read; bad text leaves the field as it was.
    value = *read;
}

void DDX_Check(CDataExchange* dx, int controlId, int& value)
{
    if (dx->Failed()) return;
    const HWND control = dx->PrepareCtrl(controlId);
    if (dx->m_bSaveAndValidate) {
        value = ::SendMessageA(control, BM_GETCHECK, 0, 0) != BST_UNCHECKED ? 1 : 0;
    } else {
        ::SendMessageA(control, BM_SETCHECK, value != 0 ? BST_CHECKED : BST_UNCHECKED, 0);
    }
}

void DDV_MaxChars(CDataExchange* dx, const CString& value, int maxChars)
{
    if (dx->Failed()) return;
    if (!dx->m_bSaveAndValidate) {
        // The edit's limit holds back typing, not text set by the program, so storing still checks
        // the length.
        if (const HWND control = dx->LastControl(); control != nullptr) {
            ::SendMessageA(control, EM_LIMITTEXT, static_cast<WPARAM>(maxChars), 0);
        }
        return;
    }
    if (value.GetLength() > maxChars) {
        FailWith(dx, "Please enter no more than " + std::to_string(maxChars) + " characters.");
    }
}

void DDV_MinMaxULong(CDataExchange* dx, unsigned long value, unsigned long minimum, unsigned long maximum)
{
    if (dx->Failed() || !dx->m_bSaveAndValidate) return;
    // Both bounds are allowed: with 1 to 10, 10 passes and 11 fails. DDX_Text has already stored
    // the number by then, so the field keeps a rejected value.
    if (value < minimum || value > maximum) {
        FailWith(dx, "Please enter a number from " + std::to_string(minimum) + " to " + std::to_string(maximum) + ".");
    }
}

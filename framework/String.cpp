/*
 * Cuts trailing white space in place: "ab \n" becomes "ab".
 */
#include "String.h"

CString& CString::TrimRight()
{
    const auto last = value_.find_last_not_of(" \t\n\v\f\r");
    // With npos, nothing but white space, erasing starts at 0.
    value_.erase(last == std::string::npos ? 0 : last + 1);
    return *this;
}

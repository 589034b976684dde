// CString: the program's text type, ANSI bytes as the Windows "A" functions
// take them. A thin owner of a std::string, so that the plain C++ protocol
// code and the windows share one representation without copies.
#pragma once

#include <string>
#include <string_view>

class CString {
public:
    CString() = default;
    CString(const char* text) : value_(text ? text : "") {}
    CString(std::string_view text) : value_(text) {}
    CString(std::string text) : value_(std::move(text)) {}

    operator const char*() const { return value_.c_str(); }
    operator std::string_view() const { return value_; }

    int GetLength() const { return static_cast<int>(value_.size()); }
    bool IsEmpty() const { return value_.empty(); }
    void Empty() { value_.clear(); }

    // Removes trailing blanks, tabs, line feeds, vertical tabs, form feeds
    // and carriage returns.
    CString& TrimRight();

    std::string& Str() { return value_; }
    const std::string& Str() const { return value_; }

    friend bool operator==(const CString& a, const CString& b) { return a.value_ == b.value_; }
    friend bool operator==(const CString& a, const char* b) { return a.value_ == (b ? b : ""); }

private:
    std::string value_;
};

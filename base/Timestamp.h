// A calendar date and time to the second, without time zone, and its fixed
// text form "YYYY-MM-DD hh:mm:ss".
//
// Plain C++ without windows.h: the wire protocol (client and server) and the
// class library's date type both stand on it, and on nothing else.
#pragma once

#include <string>

namespace base {

struct Timestamp {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    bool valid = false;
};

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);  // 0 for a month outside 1..12
// Years 0..9999 with the Gregorian leap rule; every field within its range.
bool IsValidDateTime(int year, int month, int day, int hour, int minute, int second);
// A valid timestamp of these parts, or an invalid one (all parts 0).
Timestamp MakeTimestamp(int year, int month, int day, int hour, int minute, int second);
// "YYYY-MM-DD hh:mm:ss", each part zero-filled to its width.
std::string FormatTimestamp(const Timestamp& time);

}  // namespace base

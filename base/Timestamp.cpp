/*
 * Validates, builds and formats calendar times. MakeTimestamp relies on IsValidDateTime, which
 * takes the month's length from DaysInMonth and so from the leap-year rule.
 */
#include "Timestamp.h"

#include <algorithm>
#include <cstdio>

namespace base {

bool IsLeapYear(int year)
{
    // 1900 fails because it divides by 100 but not by 400; 2000 passes.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month)
{
    static constexpr int daysOfMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    if (month == 2 && IsLeapYear(year)) return 29;
    return daysOfMonth[month - 1];
}

bool IsValidDateTime(int year, int month, int day, int hour, int minute, int second)
{
    // 2023-02-29 is refused, and so is a leap second (60).
    return year >= 0 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
           day <= DaysInMonth(year, month) && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 &&
           second >= 0 && second <= 59;
}

Timestamp MakeTimestamp(int year, int month, int day, int hour, int minute, int second)
{
    if (!IsValidDateTime(year, month, day, hour, minute, second)) return Timestamp{};
    return Timestamp{year, month, day, hour, minute, second, true};
}

std::string FormatTimestamp(const Timestamp& time)
{
    char text[80];
    // Six ints of at most 11 characters plus five separators make 71, so the 80-byte buffer is
    // never too short. The valid flag is not consulted: a default Timestamp gives all zeros.
    const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", time.year, time.month,
                                     time.day, time.hour, time.minute, time.second);
    return std::string(text, static_cast<std::size_t>(std::max(length, 0)));
}

}  // namespace base

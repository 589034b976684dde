// COleDateTime: a calendar date and time to the second, without time zone,
// together with its validity.
#pragma once

#include <windows.h>

#include "String.h"

class COleDateTime {
public:
    enum DateTimeStatus { valid = 0, invalid = 1 };

    // The zero date and time: 30 December 1899, midnight; valid.
    COleDateTime() = default;
    // Invalid when any part lies outside its range (years 0 to 9999).
    COleDateTime(int year, int month, int day, int hour, int minute, int second);

    static COleDateTime GetCurrentTime();

    // What Format shows for an invalid date and time.
    static constexpr char invalidText[] = "Invalid DateTime";

    // The locale's short date and time, separated by a blank; for a year
    // before 1601, which the platform cannot format, "YYYY-MM-DD hh:mm:ss";
    // invalidText when invalid.
    CString Format(LCID locale = LOCALE_USER_DEFAULT) const;
    // Reads a text as Format writes it for the locale (the time may be left
    // out) or in the form "YYYY-MM-DD hh:mm:ss". On success the value becomes
    // that valid date and time; otherwise it stays as it was and the result
    // is false.
    bool ParseDateTime(const char* text, LCID locale = LOCALE_USER_DEFAULT);

    DateTimeStatus GetStatus() const { return status_; }
    int GetYear() const { return year_; }
    int GetMonth() const { return month_; }
    int GetDay() const { return day_; }
    int GetHour() const { return hour_; }
    int GetMinute() const { return minute_; }
    int GetSecond() const { return second_; }

    friend bool operator==(const COleDateTime&, const COleDateTime&) = default;

private:
    DateTimeStatus status_ = valid;
    int year_ = 1899;
    int month_ = 12;
    int day_ = 30;
    int hour_ = 0;
    int minute_ = 0;
    int second_ = 0;
};

/*
 * Turns calendar fields into text and back. Clock readings and parsed texts alike go through the
 * six-argument constructor, which decides whether they are valid. Format prefers the locale's form
 * and falls back to a fixed one, while ParseDateTime tries the fixed form first.
 */
#include "OleDateTime.h"

#include "DateTimeText.h"
#include "Timestamp.h"

COleDateTime::COleDateTime(int year, int month, int day, int hour, int minute, int second)
{
    if (!base::IsValidDateTime(year, month, day, hour, minute, second)) {
        status_ = invalid;
        // The defaulted == compares the fields too, so zeroing them makes values rejected here
        // equal to each other.
        year_ = month_ = day_ = hour_ = minute_ = second_ = 0;
        return;
    }
    year_ = year;
    month_ = month;
    day_ = day;
    hour_ = hour;
    minute_ = minute;
    second_ = second;
}

COleDateTime COleDateTime::GetCurrentTime()
{
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

CString COleDateTime::Format(LCID locale) const
{
    if (status_ != valid) return invalidText;
    const datetext::Fields fields{year_, month_, day_, hour_, minute_, second_};
    return CString(datetext::FormatForLocale(fields, locale).value_or(base::FormatTimestamp(fields)));
}

bool COleDateTime::ParseDateTime(const char* text, LCID locale)
{
    const std::string_view view = text != nullptr ? text : "";
    // Trying ISO first gives such a text the same reading under every locale.
    std::optional<datetext::Fields> fields = datetext::ReadIso(view);
    if (!fields) fields = datetext::ReadForLocale(view, locale);
    if (!fields) return false;
    const COleDateTime read(fields->year, fields->month, fields->day, fields->hour, fields->minute, fields->second);
    if (read.status_ != valid) return false;
    *this = read;
    return true;
}

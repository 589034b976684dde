#include "OleDateTime.h"

#include "Protocol.h"

COleDateTime::COleDateTime(int year, int month, int day, int hour, int minute, int second)
{
    if (!wire::IsValidDateTime(year, month, day, hour, minute, second)) {
        status_ = invalid;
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

// The clock of the timed harnesses in tests/win: the performance counter,
// read in its own ticks and told in milliseconds. Plain Win32.
#pragma once

#include <windows.h>

namespace benchmark_clock {

inline double TicksPerMs()
{
    static const double perMs = [] {
        LARGE_INTEGER frequency;
        ::QueryPerformanceFrequency(&frequency);
        return static_cast<double>(frequency.QuadPart) / 1000.0;
    }();
    return perMs;
}

inline LONGLONG Now()
{
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return now.QuadPart;
}

inline double Ms(LONGLONG from, LONGLONG to)
{
    return static_cast<double>(to - from) / TicksPerMs();
}

}  // namespace benchmark_clock

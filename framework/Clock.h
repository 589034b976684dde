// The hover clock: milliseconds of real time since the program started,
// from a monotonic source (never processor time).
#pragma once

#include <windows.h>

inline const ULONGLONG programStartTicks = ::GetTickCount64();

inline long ClockMilliseconds()
{
    return static_cast<long>(::GetTickCount64() - programStartTicks);
}

/*
 * Works out a bucket's level on demand: no timer drains it, LevelAt subtracts what has drained
 * since at_, and Take and Charge store the result with the new time.
 */
#include "RateBucket.h"

#include <algorithm>

namespace memotak {

double RateBucket::LevelAt(double now, double perSecond) const
{
    // A clock that stepped back drains nothing.
    const double drained = std::max(now - at_, 0.0) * perSecond;
    return std::max(level_ - drained, 0.0);
}

bool RateBucket::Take(double now, double perSecond, double burst, double count)
{
    if (perSecond <= 0) return true;
    const double level = LevelAt(now, perSecond);
    if (level + count > std::max(burst, 1.0)) return false;
    level_ = level + count;
    at_ = now;
    return true;
}

void RateBucket::Charge(double now, double perSecond, double burst, double count)
{
    if (perSecond <= 0 || !(count > 0)) return;
    const double most = std::max(burst, 1.0);
    // With a burst of 60, a charge of 500 adds 60, and the result is capped at 120.
    level_ = std::min(LevelAt(now, perSecond) + std::min(count, most), 2 * most);
    at_ = now;
}

bool RateBucket::Empty(double now, double perSecond) const
{
    return perSecond <= 0 || LevelAt(now, perSecond) == 0;
}

}  // namespace memotak

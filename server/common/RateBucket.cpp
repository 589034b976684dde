#include "RateBucket.h"

#include <algorithm>

namespace memotak {

double RateBucket::LevelAt(std::int64_t now, double perSecond) const
{
    const double drained = static_cast<double>(std::max<std::int64_t>(now - at_, 0)) * perSecond;
    return std::max(level_ - drained, 0.0);
}

bool RateBucket::Take(std::int64_t now, double perSecond, double burst, double count)
{
    if (perSecond <= 0) return true;
    const double level = LevelAt(now, perSecond);
    if (level + count > std::max(burst, 1.0)) return false;
    level_ = level + count;
    at_ = now;
    return true;
}

bool RateBucket::Empty(std::int64_t now, double perSecond) const
{
    return perSecond <= 0 || LevelAt(now, perSecond) == 0;
}

}  // namespace memotak

// A sustained rate with a burst, counted in whole seconds of the room's
// clock: each event fills the bucket by one, and it drains at `perSecond`.
// An event that would overfill it is refused. Empty when made.
#pragma once

#include <cstdint>

namespace memotak {

class RateBucket {
public:
    // `count` events at once, all or none. A `perSecond` of 0 or less
    // means no limit.
    bool Take(std::int64_t now, double perSecond, double burst, double count = 1);
    // True when it has drained completely: forgetting it changes nothing.
    bool Empty(std::int64_t now, double perSecond) const;

private:
    double LevelAt(std::int64_t now, double perSecond) const;

    double level_ = 0;
    std::int64_t at_ = 0;
};

}  // namespace memotak

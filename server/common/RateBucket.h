// The server's one rate limiter: a sustained rate with a burst. Each event
// fills the bucket by one, and it drains at `perSecond`; an event that
// would overfill it is refused. Empty when made, so a burst is allowed at
// once. Time is in seconds of the owner's clock: the room's whole seconds
// for the message and new-user rates, the steady clock for the request
// rate of a connection.
#pragma once

namespace memotak {

class RateBucket {
public:
    // `count` events at once, all or none. A `perSecond` of 0 or less
    // means no limit; a `burst` below one allows one.
    bool Take(double now, double perSecond, double burst, double count = 1);
    // `count` events taken elsewhere (another server's, sharing the rate),
    // whether or not they fit: the bucket may hold up to twice the burst,
    // so that what two servers let through at once is paid back after.
    void Charge(double now, double perSecond, double burst, double count);
    // True when it has drained completely: forgetting it changes nothing.
    bool Empty(double now, double perSecond) const;

private:
    double LevelAt(double now, double perSecond) const;

    double level_ = 0;
    double at_ = 0;
};

}  // namespace memotak

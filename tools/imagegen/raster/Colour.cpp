/*
 * Mixes colours in doubles, so rounding to bytes happens only in ToChannel.
 */
#include "raster/Colour.h"

#include <algorithm>
#include <cmath>

namespace imagegen {

Colour Mix(const Colour& p, const Colour& q, double t)
{
    // Gradients rely on this clamp to hold their end colours beyond either end.
    t = std::clamp(t, 0.0, 1.0);
    return Colour{p.r + (q.r - p.r) * t, p.g + (q.g - p.g) * t, p.b + (q.b - p.b) * t,
                  p.a + (q.a - p.a) * t};
}

Colour WithAlpha(Colour c, double a)
{
    c.a = a;
    return c;
}

// Clamping precedes the cast, which would wrap: 256.2 gives 255, not 0.
std::uint8_t ToChannel(double v) { return std::uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace imagegen

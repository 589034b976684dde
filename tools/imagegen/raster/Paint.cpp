/*
 * Makes paints that capture their colours and points by value, so they can outlive the arguments.
 */
#include "raster/Paint.h"

namespace imagegen {

Paint SolidPaint(const Colour& c)
{
    return [c](double, double) { return c; };
}

Paint LinearGradient(Pt a, Colour p, Pt b, Colour q)
{
    double vx = b.x - a.x, vy = b.y - a.y;
    double len2 = vx * vx + vy * vy;
    // The projection onto the line from a to b gives 0 at a and 1 at b; the points must differ, or
    // len2 is zero.
    return [=](double x, double y) { return Mix(p, q, ((x - a.x) * vx + (y - a.y) * vy) / len2); };
}

}  // namespace imagegen

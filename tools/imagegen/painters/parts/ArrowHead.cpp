/*
 * Finds the triangle's base by stepping back from the tip, then goes half the width to either
 * side.
 */
#include "painters/parts/ArrowHead.h"

#include <cmath>

namespace imagegen {

Shape ArrowHead(const Pen& pen, Pt tip, double angleDeg, double length, double width)
{
    double a = angleDeg * piRadians / 180.0;
    double dx = std::cos(a), dy = std::sin(a);
    Pt base{tip.x - dx * length, tip.y - dy * length};
    // With tip (10, 5), angle 0, length 4 and width 6, base is (6, 5), l (6, 8) and r (6, 2).
    Pt l{base.x - dy * width / 2, base.y + dx * width / 2};
    Pt r{base.x + dy * width / 2, base.y - dx * width / 2};
    return pen.Polygon({tip, l, r});
}

}  // namespace imagegen

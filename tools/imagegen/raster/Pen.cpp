/*
 * Turns design-unit shapes into pixel shapes by sending positions through offset and scale, but
 * lengths through the scale alone. The resulting shapes hold pixel numbers, so changing the pen
 * afterwards does not move them.
 */
#include "raster/Pen.h"

#include <utility>

namespace imagegen {

Shape Pen::Rect(double x0, double y0, double x1, double y1) const
{
    return Shape::Rect(X(x0), Y(y0), X(x1), Y(y1));
}

Shape Pen::RoundRect(double x0, double y0, double x1, double y1, double r) const
{
    // With ox = 8 and k = 1, x0 = 3 becomes 11 while a radius of 3 stays 3.
    return Shape::RoundRect(X(x0), Y(y0), X(x1), Y(y1), L(r));
}

Shape Pen::Circle(double cx, double cy, double r) const { return Shape::Circle(X(cx), Y(cy), L(r)); }

Shape Pen::Ellipse(double cx, double cy, double rx, double ry) const
{
    return Shape::Ellipse(X(cx), Y(cy), L(rx), L(ry));
}

Shape Pen::Capsule(Pt a, Pt b, double r) const { return Shape::Capsule(P(a), P(b), L(r)); }

Shape Pen::Polygon(const std::vector<Pt>& pts) const
{
    std::vector<Pt> q;
    for (const Pt& p : pts)
        q.push_back(P(p));
    return Shape::Polygon(std::move(q));
}

Shape Pen::Arc(double cx, double cy, double r, double hw, double a0, double a1) const
{
    // Angles pass unchanged, as shifting and even scaling by a positive k turn nothing.
    return Shape::Arc(X(cx), Y(cy), L(r), L(hw), a0, a1);
}

}  // namespace imagegen

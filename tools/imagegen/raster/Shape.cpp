/*
 * Builds each shape as an inside test that captures its numbers by value, paired with a box that
 * should enclose every point the test accepts, because Fill looks only around that box. Unite and
 * Translated wrap copies of existing shapes, so their results do not depend on how long the
 * originals live.
 */
#include "raster/Shape.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace imagegen {

namespace {

Box UnionBox(const Box& a, const Box& b)
{
    return Box{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

Box BoundingBox(const std::vector<Pt>& pts)
{
    // Starts inside out so that the first point sets all four bounds. With no points it stays so,
    // and Fill visits no pixel.
    Box box{1e9, 1e9, -1e9, -1e9};
    for (const Pt& p : pts)
        box = Box{std::min(box.x0, p.x), std::min(box.y0, p.y), std::max(box.x1, p.x), std::max(box.y1, p.y)};
    return box;
}

// The winding number of the polygon around (x, y).
int Winding(const std::vector<Pt>& pts, double x, double y)
{
    int winding = 0;
    size_t n = pts.size();
    for (size_t i = 0; i < n; ++i) {
        const Pt& p = pts[i];
        const Pt& q = pts[(i + 1) % n];
        // An edge counts if it crosses the horizontal line through y, its smaller y included and
        // its larger one excluded. A corner shared by two edges is thus not counted twice, and
        // level edges are skipped.
        if (p.y <= y) {
            // The sign tells whether the edge lies to the right of the point: for the edge (10, 0)
            // to (10, 8) and the point (4, 3) it is 0 * 3 - (-6) * 8 = 48, so winding goes up.
            if (q.y > y && (q.x - p.x) * (y - p.y) - (x - p.x) * (q.y - p.y) > 0)
                ++winding;
        } else if (q.y <= y && (q.x - p.x) * (y - p.y) - (x - p.x) * (q.y - p.y) < 0) {
            --winding;
        }
    }
    return winding;
}

}  // namespace

Shape Shape::Rect(double x0, double y0, double x1, double y1)
{
    // The half-open bounds let neighbouring rectangles meet without sharing a point.
    return Shape{[=](double x, double y) { return x >= x0 && x < x1 && y >= y0 && y < y1; }, Box{x0, y0, x1, y1}};
}

Shape Shape::RoundRect(double x0, double y0, double x1, double y1, double r)
{
    // Limits the radius to half the shorter side, which also keeps the clamp bounds below in
    // order: a 2 x 5 box with r = 3 gets r = 1.
    r = std::min({r, (x1 - x0) / 2, (y1 - y0) / 2});
    return Shape{[=](double x, double y) {
                     if (x < x0 || x >= x1 || y < y0 || y >= y1)
                         return false;
                     // (cx, cy) is the nearest point of the box shrunk by r, so the distance test
                     // only rounds the corners.
                     double cx = std::clamp(x, x0 + r, x1 - r);
                     double cy = std::clamp(y, y0 + r, y1 - r);
                     double dx = x - cx, dy = y - cy;
                     return dx * dx + dy * dy <= r * r;
                 },
                 Box{x0, y0, x1, y1}};
}

Shape Shape::Ellipse(double cx, double cy, double rx, double ry)
{
    return Shape{[=](double x, double y) {
                     // Scales the ellipse to a unit circle, so both radii must be non-zero.
                     double dx = (x - cx) / rx, dy = (y - cy) / ry;
                     return dx * dx + dy * dy <= 1.0;
                 },
                 Box{cx - rx, cy - ry, cx + rx, cy + ry}};
}

Shape Shape::Circle(double cx, double cy, double r) { return Ellipse(cx, cy, r, r); }

Shape Shape::Capsule(Pt a, Pt b, double r)
{
    double vx = b.x - a.x, vy = b.y - a.y;
    double len2 = vx * vx + vy * vy;
    return Shape{[=](double x, double y) {
                     // t is the nearest position along the segment, and clamping it makes the
                     // round ends. From (0, 0) to (10, 0), the point (13, 0) gives 1.3, clamped to
                     // 1, at distance 3. Equal ends give a disc.
                     double t = len2 > 0 ? ((x - a.x) * vx + (y - a.y) * vy) / len2 : 0.0;
                     t = std::clamp(t, 0.0, 1.0);
                     double dx = x - (a.x + t * vx), dy = y - (a.y + t * vy);
                     return dx * dx + dy * dy <= r * r;
                 },
                 Box{std::min(a.x, b.x) - r, std::min(a.y, b.y) - r, std::max(a.x, b.x) + r,
                     std::max(a.y, b.y) + r}};
}

Shape Shape::Polygon(std::vector<Pt> pts)
{
    // The box must be taken before pts is moved into the test.
    Box box = BoundingBox(pts);
    return Shape{[pts = std::move(pts)](double x, double y) { return Winding(pts, x, y) != 0; }, box};
}

Shape Shape::Arc(double cx, double cy, double r, double hw, double a0, double a1)
{
    return Shape{[=](double x, double y) {
                     double dx = x - cx, dy = y - cy;
                     double d = std::sqrt(dx * dx + dy * dy);
                     if (d < r - hw || d > r + hw)
                         return false;
                     double a = std::atan2(dy, dx) * 180.0 / piRadians;
                     // atan2 yields -180 to 180, so the angle is brought into the full turn
                     // starting at a0: with a0 = 200 and a1 = 300, -90 becomes 270 and is
                     // accepted.
                     while (a < a0)
                         a += 360.0;
                     while (a >= a0 + 360.0)
                         a -= 360.0;
                     return a <= a1;
                 },
                 Box{cx - r - hw, cy - r - hw, cx + r + hw, cy + r + hw}};
}

Shape Shape::Unite(const std::vector<Shape>& shapes)
{
    // The list must not be empty, since front() needs an element.
    Box box = shapes.front().box;
    for (const Shape& s : shapes)
        box = UnionBox(box, s.box);
    // Overlaps count once, so a translucent fill of the union shows no darker seams.
    return Shape{[shapes](double x, double y) {
                     for (const Shape& s : shapes)
                         if (s.in(x, y))
                             return true;
                     return false;
                 },
                 box};
}

Shape Shape::Translated(double dx, double dy) const
{
    // Moving the shape by dx means asking the original test at x - dx; the box moves the same way.
    return Shape{[s = *this, dx, dy](double x, double y) { return s.in(x - dx, y - dy); },
                 Box{box.x0 + dx, box.y0 + dy, box.x1 + dx, box.y1 + dy}};
}

}  // namespace imagegen

// A shape is an inside test in pixel coordinates plus a bounding box; the
// rasteriser samples the test, so any shape that can answer "is this point
// inside?" can be drawn with anti-aliased edges.
#pragma once

#include <functional>
#include <vector>

#include "raster/Geometry.h"

namespace imagegen {

struct Shape {
    std::function<bool(double, double)> in;
    Box box;

    static Shape Rect(double x0, double y0, double x1, double y1);
    static Shape RoundRect(double x0, double y0, double x1, double y1, double r);
    static Shape Ellipse(double cx, double cy, double rx, double ry);
    static Shape Circle(double cx, double cy, double r);
    // A thick line with round ends: every point within r of the segment a-b.
    static Shape Capsule(Pt a, Pt b, double r);
    // A filled polygon, nonzero winding rule.
    static Shape Polygon(std::vector<Pt> pts);
    // A band of half-width hw around the circle of radius r, from angle a0 to
    // a1 (degrees, clockwise on screen from the +x axis, a0 < a1), with flat ends.
    static Shape Arc(double cx, double cy, double r, double hw, double a0, double a1);
    static Shape Unite(const std::vector<Shape>& shapes);

    Shape Translated(double dx, double dy) const;
};

}  // namespace imagegen

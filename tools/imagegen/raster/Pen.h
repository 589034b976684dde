// Design coordinates to pixels: (ox + k * x, oy + k * y). Each picture is
// drawn in its own design grid; the pen places and scales it.
#pragma once

#include <vector>

#include "raster/Shape.h"

namespace imagegen {

struct Pen {
    double ox = 0, oy = 0, k = 1;

    double X(double x) const { return ox + k * x; }
    double Y(double y) const { return oy + k * y; }
    Pt P(Pt p) const { return Pt{X(p.x), Y(p.y)}; }
    double L(double len) const { return k * len; }

    Shape Rect(double x0, double y0, double x1, double y1) const;
    Shape RoundRect(double x0, double y0, double x1, double y1, double r) const;
    Shape Circle(double cx, double cy, double r) const;
    Shape Ellipse(double cx, double cy, double rx, double ry) const;
    Shape Capsule(Pt a, Pt b, double r) const;
    Shape Polygon(const std::vector<Pt>& pts) const;
    Shape Arc(double cx, double cy, double r, double hw, double a0, double a1) const;
};

}  // namespace imagegen

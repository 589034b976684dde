// What colour a shape is filled with at a point: plain or a gradient.
#pragma once

#include <functional>

#include "raster/Colour.h"
#include "raster/Geometry.h"

namespace imagegen {

using Paint = std::function<Colour(double, double)>;

Paint SolidPaint(const Colour& c);

// A linear gradient from colour p at point a to colour q at point b.
Paint LinearGradient(Pt a, Colour p, Pt b, Colour q);

}  // namespace imagegen

// Points and boxes in pixel coordinates. Pixel (i, j) covers
// [i, i + 1) x [j, j + 1), so edges on whole numbers are crisp.
#pragma once

#include <numbers>

namespace imagegen {

constexpr double piRadians = std::numbers::pi;

struct Pt {
    double x, y;
};

struct Box {
    double x0, y0, x1, y1;
};

}  // namespace imagegen

/*
 * Holds the canvas and blends colours over it, letting pixels stay partly transparent.
 */
#include "raster/Image.h"

namespace imagegen {

Image::Image(int width, int height, Colour ground)
    : width_(width), height_(height), pixels_(std::size_t(width) * std::size_t(height), ground)
{
}

void Image::Blend(int x, int y, const Colour& c, double coverage)
{
    double a = c.a * coverage;
    if (a <= 0.0)
        return;
    // At does no range check, so x and y must lie inside the image.
    Colour& d = At(x, y);
    double outA = a + d.a * (1.0 - a);
    if (outA <= 1e-9) {
        d = Colour{};
        return;
    }
    // Dividing by outA keeps the alpha straight: opaque red at coverage 0.5 on an empty pixel
    // stays full red, with alpha 0.5.
    double k = d.a * (1.0 - a);
    d.r = (c.r * a + d.r * k) / outA;
    d.g = (c.g * a + d.g * k) / outA;
    d.b = (c.b * a + d.b * k) / outA;
    d.a = outA;
}

}  // namespace imagegen

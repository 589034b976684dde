#include <cmath>
#include <vector>

#include "painters/IconPainters.h"
#include "raster/Rasteriser.h"

namespace imagegen {

namespace {

// Flat sides facing up, down, left and right; clockwise on screen.
std::vector<Pt> Octagon(double cx, double cy, double apothem)
{
    double r = apothem / std::cos(piRadians / 8);
    std::vector<Pt> pts;
    for (int i = 0; i < 8; ++i) {
        double a = piRadians / 8 + i * piRadians / 4;
        pts.push_back(Pt{cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return pts;
}

}  // namespace

// A red octagon with a white rim and a white bar across.
void PaintStopSign(Image& img, int size)
{
    const Colour edge = Rgb(110, 0, 0);
    const Colour white = Rgb(255, 255, 255);
    const Colour redLight = Rgb(240, 40, 40), redDark = Rgb(190, 0, 0);
    double c = size / 2.0;
    if (size == 32) {
        Fill(img, Shape::Polygon(Octagon(c, c, 16)), edge);
        Fill(img, Shape::Polygon(Octagon(c, c, 15)), white);
        Fill(img, Shape::Polygon(Octagon(c, c, 13)), LinearGradient({0, 0}, redLight, {32, 32}, redDark));
        Fill(img, Shape::Rect(7, 13, 25, 19), white);
    } else {
        Fill(img, Shape::Polygon(Octagon(c, c, 8)), edge);
        Fill(img, Shape::Polygon(Octagon(c, c, 7)), white);
        Fill(img, Shape::Polygon(Octagon(c, c, 6)), LinearGradient({0, 0}, redLight, {16, 16}, redDark));
        Fill(img, Shape::Rect(4, 7, 12, 9), white);
    }
}

}  // namespace imagegen

// A colour with straight (not premultiplied) alpha, and the colours that
// more than one picture shares.
#pragma once

#include <cstdint>

namespace imagegen {

// r, g, b in 0..255, a in 0..1.
struct Colour {
    double r = 0, g = 0, b = 0, a = 0;
};

constexpr Colour Rgb(int r, int g, int b, double a = 1.0)
{
    return Colour{double(r), double(g), double(b), a};
}

// p blended towards q by t (clamped to 0..1), alpha included.
Colour Mix(const Colour& p, const Colour& q, double t);

Colour WithAlpha(Colour c, double a);

// A colour channel rounded and clamped to a byte.
std::uint8_t ToChannel(double v);

constexpr Colour paleYellow = Rgb(255, 255, 175);  // the notes' background
constexpr Colour logoBlue = Rgb(0, 0, 255);
constexpr Colour noteBlue = Rgb(0, 0, 200);

}  // namespace imagegen

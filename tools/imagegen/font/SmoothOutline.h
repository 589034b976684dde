// Rounded glyph outlines: each glyph's cells are blurred with a Gaussian into
// a fine grid once; the outline is where the blur crosses one half. Square
// cells scaled up look blocky on the splash; the blur rounds their corners.
#pragma once

#include <map>
#include <vector>

#include "font/Glyph.h"

namespace imagegen {

class SmoothOutline {
public:
    explicit SmoothOutline(double sigma) : sigma_(sigma) {}

    // Blurs the glyph unless it has been already.
    void Add(const Glyph& g);

    // Whether glyph coordinates (u, v), in cells, are inside the rounded
    // outline of an added glyph. Looked up with bilinear interpolation.
    bool Inside(const Glyph& g, double u, double v) const;

private:
    struct Field {
        int nx = 0, ny = 0;
        std::vector<float> v;

        double At(int x, int y) const { return double(v[size_t(y) * size_t(nx) + size_t(x)]); }
    };

    static constexpr int steps = 8;   // grid points per cell
    static constexpr int margin = 2;  // cells around the glyph

    double Weight(double t) const;
    // The blurred ink of the glyph at cell coordinates (cu, cv).
    double Blur(const Glyph& g, double cu, double cv) const;

    double sigma_;
    std::map<const Glyph*, Field> fields_;
};

}  // namespace imagegen

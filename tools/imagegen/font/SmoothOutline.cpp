/*
 * Turns blocky glyphs into rounded outlines. Add samples the blurred ink on a grid reaching two
 * cells past the glyph, and Inside interpolates that grid and compares with one half. Grids are
 * keyed by glyph address, so glyphs must stay where they are, and Inside throws for one that was
 * not added.
 */
#include "font/SmoothOutline.h"

#include <cmath>
#include <utility>

namespace imagegen {

double SmoothOutline::Weight(double t) const { return std::exp(-t * t / (2 * sigma_ * sigma_)); }

double SmoothOutline::Blur(const Glyph& g, double cu, double cv) const
{
    int cj = int(std::floor(cv));
    int ci = int(std::floor(cu));
    double sum = 0, total = 0;
    for (int j = cj - 2; j <= cj + 2; ++j) {
        double wj = Weight(cv - (j + 0.5));
        for (int i = ci - 2; i <= ci + 2; ++i) {
            double w = wj * Weight(cu - (i + 0.5));
            total += w;
            if (g.Cell(i, j))
                sum += w;
        }
    }
    // Dividing by the weights used makes solid ink come out as 1 despite the 5 x 5 cut-off.
    return sum / total;
}

void SmoothOutline::Add(const Glyph& g)
{
    if (fields_.count(&g))
        return;
    Field f;
    // The extra point closes the last interval: a glyph 8 cells wide gets 12 * 8 + 1 = 97.
    f.nx = (g.width + 2 * margin) * steps + 1;
    f.ny = (capRows + 2 * margin) * steps + 1;
    f.v.resize(size_t(f.nx) * size_t(f.ny));
    for (int gy = 0; gy < f.ny; ++gy) {
        double cv = double(gy) / steps - margin;
        for (int gx = 0; gx < f.nx; ++gx) {
            double cu = double(gx) / steps - margin;
            f.v[size_t(gy) * size_t(f.nx) + size_t(gx)] = float(Blur(g, cu, cv));
        }
    }
    fields_[&g] = std::move(f);
}

bool SmoothOutline::Inside(const Glyph& g, double u, double v) const
{
    const Field& f = fields_.at(&g);
    double fx = (u + margin) * steps, fy = (v + margin) * steps;
    // Interpolation reads ix + 1 and iy + 1, so the last grid line is excluded.
    if (fx < 0 || fy < 0 || fx >= f.nx - 1 || fy >= f.ny - 1)
        return false;
    int ix = int(fx), iy = int(fy);
    double tx = fx - ix, ty = fy - iy;
    double top = f.At(ix, iy) + (f.At(ix + 1, iy) - f.At(ix, iy)) * tx;
    double bottom = f.At(ix, iy + 1) + (f.At(ix + 1, iy + 1) - f.At(ix, iy + 1)) * tx;
    return top + (bottom - top) * ty > 0.5;
}

}  // namespace imagegen

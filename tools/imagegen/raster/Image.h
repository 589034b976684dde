// The canvas: a grid of straight-alpha colours that shapes are blended onto.
#pragma once

#include <cstddef>
#include <vector>

#include "raster/Colour.h"

namespace imagegen {

class Image {
public:
    Image(int width, int height, Colour ground = {});

    int Width() const { return width_; }
    int Height() const { return height_; }

    Colour& At(int x, int y) { return pixels_[Index(x, y)]; }
    const Colour& At(int x, int y) const { return pixels_[Index(x, y)]; }
    const std::vector<Colour>& Pixels() const { return pixels_; }

    // Paints colour c over the pixel with the given coverage (0..1).
    void Blend(int x, int y, const Colour& c, double coverage);

private:
    std::size_t Index(int x, int y) const { return std::size_t(y) * std::size_t(width_) + std::size_t(x); }

    int width_;
    int height_;
    std::vector<Colour> pixels_;
};

}  // namespace imagegen

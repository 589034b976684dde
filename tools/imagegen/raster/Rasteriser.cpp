/*
 * Counts sample hits per pixel and hands the covered share to Image::Blend. Only pixels around the
 * shape's box are tested, so a box that is too small would cut the shape off.
 */
#include "raster/Rasteriser.h"

#include <algorithm>
#include <cmath>

namespace imagegen {

namespace {

constexpr int samples = 8;  // per axis

// How many of the pixel's sample points lie inside the shape.
int SampleHits(const Shape& s, int x, int y)
{
    int hits = 0;
    // Samples sit at 1/16, 3/16 and so on up to 15/16 of a pixel, so none falls on a whole-number
    // edge.
    for (int j = 0; j < samples; ++j)
        for (int i = 0; i < samples; ++i)
            if (s.in(x + (i + 0.5) / samples, y + (j + 0.5) / samples))
                ++hits;
    return hits;
}

}  // namespace

void Fill(Image& img, const Shape& s, const Paint& paint)
{
    // Clipping to the image keeps Blend's indexes in range; a shape wholly outside leaves the
    // loops empty.
    int x0 = std::max(0, int(std::floor(s.box.x0)) - 1);
    int y0 = std::max(0, int(std::floor(s.box.y0)) - 1);
    int x1 = std::min(img.Width(), int(std::ceil(s.box.x1)) + 1);
    int y1 = std::min(img.Height(), int(std::ceil(s.box.y1)) + 1);
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            int hits = SampleHits(s, x, y);
            // The paint is asked once, at the pixel's centre; 32 hits of 64 give coverage 0.5.
            if (hits)
                img.Blend(x, y, paint(x + 0.5, y + 0.5), double(hits) / (samples * samples));
        }
    }
}

void Fill(Image& img, const Shape& s, const Colour& c) { Fill(img, s, SolidPaint(c)); }

}  // namespace imagegen

// Fills shapes into an image with anti-aliased edges: each pixel is covered
// by the share of its 8 x 8 sample points that fall inside the shape.
#pragma once

#include "raster/Image.h"
#include "raster/Paint.h"
#include "raster/Shape.h"

namespace imagegen {

void Fill(Image& img, const Shape& s, const Paint& paint);
void Fill(Image& img, const Shape& s, const Colour& c);

}  // namespace imagegen

// Text drawn from the bitmap font, as a shape the rasteriser can fill.
#pragma once

#include <string_view>

#include "font/Font.h"
#include "font/TextStyle.h"
#include "raster/Shape.h"

namespace imagegen {

// Width in pixels of the text as drawn, slant included.
double TextWidth(const Font& font, std::string_view s, const TextStyle& st);

// The text as a shape: x is the left edge of the base line, baseline the
// y coordinate of the bottom of the letters.
Shape TextShape(const Font& font, std::string_view s, double x, double baseline, const TextStyle& st);

}  // namespace imagegen

// One painter per bitmap; each returns the finished picture at its size.
#pragma once

#include "font/Font.h"
#include "raster/Image.h"

namespace imagegen {

using BitmapPainter = Image (*)(const Font& font);

Image PaintProductLogo(const Font& font);  // 66 x 19, on each note
Image PaintSplash(const Font& font);       // 300 x 234, at start-up

}  // namespace imagegen

#pragma once

#include "raster/Image.h"
#include "raster/Pen.h"

namespace imagegen {

// A small window: black frame, blue title bar 'title' units high, white
// client area.
void DrawSmallWindow(Image& img, const Pen& pen, double x0, double y0, double x1, double y1, double title);

}  // namespace imagegen

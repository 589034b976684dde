#pragma once

#include "raster/Image.h"
#include "raster/Pen.h"

namespace imagegen {

// A monitor of w x h with its stand and foot below (h + 3 high in all).
void DrawComputer(Image& img, const Pen& pen, double x0, double y0, double w, double h);

}  // namespace imagegen

#pragma once

#include "raster/Pen.h"

namespace imagegen {

// A triangle with its tip at 'tip', pointing along angle (degrees, clockwise
// on screen), 'length' long and 'width' wide at its base.
Shape ArrowHead(const Pen& pen, Pt tip, double angleDeg, double length, double width);

}  // namespace imagegen

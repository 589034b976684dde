// The pens that place a picture designed on a 16 x 16 grid in an icon.
#pragma once

#include "raster/Pen.h"

namespace imagegen {

// A button motif: actual size in the middle of the 32-pixel image (the part
// a button shows), or filling the 16-pixel one.
Pen MotifPen(int size);

// A user-status picture: it fills the icon, the 32 image doubling the 16.
Pen StatusPen(int size);

}  // namespace imagegen

// 8-bit palettised .bmp files (BITMAPINFOHEADER, bottom-up rows): the form
// every Windows version loads into a static control.
#pragma once

#include <vector>

#include "formats/Bytes.h"
#include "formats/Rgb8.h"
#include "raster/Image.h"

namespace imagegen {

// The colours in 'keep' stay exact in the palette, whatever else is reduced.
Bytes BmpFile(const Image& img, const std::vector<Rgb8>& keep);

}  // namespace imagegen

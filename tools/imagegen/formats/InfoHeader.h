// The BITMAPINFOHEADER that starts both an icon image and a .bmp's pixels.
#pragma once

#include <cstdint>

#include "formats/Bytes.h"

namespace imagegen {

// A positive height: the rows are stored bottom-up. Uncompressed (BI_RGB).
void PutInfoHeader(Bytes& b, int w, int h, int bits, std::uint32_t imageSize, std::uint32_t coloursUsed);

}  // namespace imagegen

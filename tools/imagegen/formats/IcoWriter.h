// .ico files: each image 32-bit BGRA with a 1-bit AND mask, so that the
// icon shows the same on every Windows version, masked or alpha-blended.
#pragma once

#include <vector>

#include "formats/Bytes.h"
#include "raster/Image.h"

namespace imagegen {

Bytes IcoFile(const std::vector<Image>& images);

}  // namespace imagegen

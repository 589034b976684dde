// The bytes of an image's file, drawn by its painter.
#pragma once

#include "font/Font.h"
#include "formats/Bytes.h"
#include "table/ImageTable.h"

namespace imagegen {

// An icon holds a 16 x 16 and a 32 x 32 image; a bitmap is 8-bit palettised.
Bytes DrawImageFile(const ImageEntry& entry, const Font& font);

}  // namespace imagegen

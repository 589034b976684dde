// The one list of the program's images: each resource id with the painter
// that draws it. The resource script fragment and the image files are both
// made from this list, so an image is added here and nowhere else.
#pragma once

#include <span>
#include <string>

#include "painters/BitmapPainters.h"
#include "painters/IconPainters.h"

namespace imagegen {

enum class ImageKind { Icon, Bitmap };

struct ImageEntry {
    int id;
    ImageKind kind;
    IconPainter icon;      // set for an icon
    BitmapPainter bitmap;  // set for a bitmap
};

std::span<const ImageEntry> ImageTable();

// The file the image is written to, e.g. "icon128.ico".
std::string FileNameOf(const ImageEntry& entry);

}  // namespace imagegen

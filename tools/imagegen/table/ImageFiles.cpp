#include "table/ImageFiles.h"

#include <utility>
#include <vector>

#include "formats/BmpWriter.h"
#include "formats/IcoWriter.h"

namespace imagegen {

namespace {

// Colours the bitmaps must show exactly, whatever the palette reduction
// does: the notes' yellow and blues, white and black.
const std::vector<Rgb8> exactColours = {{255, 255, 175}, {0, 0, 255}, {0, 0, 200}, {255, 255, 255}, {0, 0, 0}};

Bytes DrawIcon(IconPainter paint)
{
    std::vector<Image> images;
    for (int size : {16, 32}) {
        Image img(size, size);
        paint(img, size);
        images.push_back(std::move(img));
    }
    return IcoFile(images);
}

}  // namespace

Bytes DrawImageFile(const ImageEntry& entry, const Font& font)
{
    if (entry.kind == ImageKind::Icon)
        return DrawIcon(entry.icon);
    return BmpFile(entry.bitmap(font), exactColours);
}

}  // namespace imagegen

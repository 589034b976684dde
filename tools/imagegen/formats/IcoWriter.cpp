#include "formats/IcoWriter.h"

#include "formats/InfoHeader.h"

namespace imagegen {

namespace {

void PutColourRows(Bytes& b, const Image& img)
{
    for (int y = img.Height() - 1; y >= 0; --y) {
        for (int x = 0; x < img.Width(); ++x) {
            const Colour& c = img.At(x, y);
            std::uint8_t a = ToChannel(c.a * 255.0);
            if (a == 0) {
                // Fully transparent pixels are black so that the masked
                // (AND then XOR) drawing leaves the ground untouched.
                Put32(b, 0);
                continue;
            }
            b.push_back(ToChannel(c.b));
            b.push_back(ToChannel(c.g));
            b.push_back(ToChannel(c.r));
            b.push_back(a);
        }
    }
}

void PutMaskRows(Bytes& b, const Image& img, int maskStride)
{
    for (int y = img.Height() - 1; y >= 0; --y) {
        Bytes row(size_t(maskStride), 0);
        for (int x = 0; x < img.Width(); ++x)
            if (img.At(x, y).a < 0.5)  // transparent where less than half covered
                row[size_t(x / 8)] |= std::uint8_t(0x80 >> (x % 8));
        b.insert(b.end(), row.begin(), row.end());
    }
}

// One icon image as it is stored in an .ico file: the header (height doubled
// for colour plus mask), the 32-bit BGRA rows and the 1-bit AND mask, both
// bottom-up, the mask rows padded to 32 bits.
Bytes IconImage(const Image& img)
{
    const int w = img.Width(), h = img.Height();
    const int maskStride = ((w + 31) / 32) * 4;
    Bytes b;
    PutInfoHeader(b, w, 2 * h, 32, std::uint32_t(w * h * 4 + maskStride * h), 0);
    PutColourRows(b, img);
    PutMaskRows(b, img, maskStride);
    return b;
}

void PutDirectoryEntry(Bytes& b, const Image& img, std::uint32_t size, std::uint32_t offset)
{
    b.push_back(std::uint8_t(img.Width() >= 256 ? 0 : img.Width()));
    b.push_back(std::uint8_t(img.Height() >= 256 ? 0 : img.Height()));
    b.push_back(0);  // colour count (0: not palettised)
    b.push_back(0);  // reserved
    Put16(b, 1);     // planes
    Put16(b, 32);    // bits per pixel
    Put32(b, size);
    Put32(b, offset);
}

}  // namespace

Bytes IcoFile(const std::vector<Image>& images)
{
    Bytes b;
    Put16(b, 0);  // reserved
    Put16(b, 1);  // type: icon
    Put16(b, unsigned(images.size()));
    std::vector<Bytes> data;
    for (const Image& img : images)
        data.push_back(IconImage(img));
    std::uint32_t offset = std::uint32_t(6 + 16 * images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        PutDirectoryEntry(b, images[i], std::uint32_t(data[i].size()), offset);
        offset += std::uint32_t(data[i].size());
    }
    for (const Bytes& d : data)
        b.insert(b.end(), d.begin(), d.end());
    return b;
}

}  // namespace imagegen

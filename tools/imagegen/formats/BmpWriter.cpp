/*
 * Builds a whole .bmp in memory. The image is flattened to opaque colours, a palette is made from
 * them, and headers, colour table and pixel rows are appended in the order the format fixes. The
 * same flattened pixels feed the palette and the later index lookups, so a lookup is for a colour
 * the palette was built from.
 */
#include "formats/BmpWriter.h"

#include "formats/InfoHeader.h"
#include "formats/Palette.h"

namespace imagegen {

namespace {

constexpr std::uint32_t paletteSize = 256;

Rgb8 Opaque(const Colour& c)
{
    // Bitmaps have no alpha: anything left transparent shows as the notes' yellow.
    Colour o = Mix(paleYellow, Colour{c.r, c.g, c.b, 1}, c.a);
    return Rgb8{ToChannel(o.r), ToChannel(o.g), ToChannel(o.b)};
}

std::vector<Rgb8> OpaquePixels(const Image& img)
{
    std::vector<Rgb8> pixels;
    pixels.reserve(img.Pixels().size());
    for (const Colour& c : img.Pixels())
        pixels.push_back(Opaque(c));
    return pixels;
}

void PutFileHeader(Bytes& b, std::uint32_t offBits, std::uint32_t imageSize)
{
    b.push_back('B');
    b.push_back('M');
    Put32(b, offBits + imageSize);  // bfSize
    Put16(b, 0);
    Put16(b, 0);
    Put32(b, offBits);
}

void PutColourTable(Bytes& b, const std::vector<Rgb8>& colours)
{
    // Writes 256 entries, black where the colours run out, because the pixel offset counts a full
    // table.
    for (size_t i = 0; i < paletteSize; ++i) {
        Rgb8 c = i < colours.size() ? colours[i] : Rgb8{0, 0, 0};
        // Table entries are stored blue first.
        b.push_back(c.b);
        b.push_back(c.g);
        b.push_back(c.r);
        b.push_back(0);
    }
}

// Bottom-up rows of palette indexes, each padded to 4 bytes.
void PutIndexRows(Bytes& b, const std::vector<Rgb8>& pixels, int w, int h, int stride, Palette& palette)
{
    for (int y = h - 1; y >= 0; --y) {
        for (int x = 0; x < w; ++x)
            b.push_back(palette.IndexOf(pixels[size_t(y) * size_t(w) + size_t(x)]));
        for (int x = w; x < stride; ++x)
            b.push_back(0);
    }
}

}  // namespace

Bytes BmpFile(const Image& img, const std::vector<Rgb8>& keep)
{
    std::vector<Rgb8> pixels = OpaquePixels(img);
    Palette palette(pixels, keep);

    // Rounds up to a multiple of 4: width 5 gives 8, width 8 stays 8.
    const int stride = (img.Width() + 3) / 4 * 4;
    const std::uint32_t imageSize = std::uint32_t(stride * img.Height());
    // File header, info header and 4-byte table entries: 14 + 40 + 1024 = 1078.
    const std::uint32_t offBits = 14 + 40 + paletteSize * 4;
    Bytes b;
    PutFileHeader(b, offBits, imageSize);
    PutInfoHeader(b, img.Width(), img.Height(), 8, imageSize, paletteSize);
    PutColourTable(b, palette.Colours());
    PutIndexRows(b, pixels, img.Width(), img.Height(), stride, palette);
    return b;
}

}  // namespace imagegen

// memotak-imagegen OUTDIR
//
// Draws Memotak's icons and bitmaps into OUTDIR, with images.rc, the
// resource script fragment that lists them (see table/ImageTable.cpp).
// Everything is drawn here from simple shapes with 8 x 8 supersampling and
// text from the program's own bitmap font. Standard library only, so that it
// builds with g++, clang, MSVC and mingw.

#include <cstdio>
#include <exception>
#include <filesystem>

#include "font/BoldFontArt.h"
#include "font/Font.h"
#include "table/ImageGenerator.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: memotak-imagegen OUTDIR\n");
        return 2;
    }
    try {
        const std::filesystem::path outDir(argv[1]);
        const imagegen::Font font(imagegen::BoldFontArt());
        const imagegen::ImageGenerator generator(font);
        int written = generator.Run(outDir);
        std::printf("memotak-imagegen: %d of %d files updated in %s\n", written, imagegen::ImageGenerator::FileCount(),
                    outDir.string().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "memotak-imagegen: %s\n", e.what());
        return 1;
    }
    return 0;
}

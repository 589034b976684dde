// Draws every image of the table into a directory and writes the resource
// script fragment that lists them.
#pragma once

#include <filesystem>

#include "font/Font.h"

namespace imagegen {

class ImageGenerator {
public:
    explicit ImageGenerator(const Font& font) : font_(font) {}

    // Returns how many files were written; unchanged files are left alone.
    int Run(const std::filesystem::path& outDir) const;

    // Every image plus the fragment.
    static int FileCount();

private:
    int WriteImages(const std::filesystem::path& outDir) const;
    static bool WriteFragment(const std::filesystem::path& outDir, bool imagesChanged);

    const Font& font_;
};

}  // namespace imagegen

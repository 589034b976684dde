// A bitmap font read from glyph art: a line ":c" starts the glyph for
// character c, followed by its capRows rows of '#' and '.'.
#pragma once

#include <map>
#include <string_view>

#include "font/Glyph.h"

namespace imagegen {

class Font {
public:
    explicit Font(std::string_view art);

    // Throws for a character the font has no glyph for.
    const Glyph& GlyphFor(char c) const;

private:
    void ReadLine(std::string_view line);
    void FinishGlyph() const;

    std::map<char, Glyph> glyphs_;
    Glyph* current_ = nullptr;
    char currentName_ = 0;
};

}  // namespace imagegen

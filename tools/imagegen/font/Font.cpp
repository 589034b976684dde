/*
 * Splits the art into lines and feeds them to a small state machine: a header closes the open
 * glyph and starts another, and other lines add rows to it. Malformed art throws during
 * construction, so lookups only meet complete glyphs.
 */
#include "font/Font.h"

#include <stdexcept>
#include <string>

namespace imagegen {

Font::Font(std::string_view art)
{
    size_t pos = 0;
    // A final newline leaves pos equal to size(), giving one empty line, which ReadLine skips.
    while (pos <= art.size()) {
        size_t end = art.find('\n', pos);
        if (end == std::string_view::npos)
            end = art.size();
        std::string_view line = art.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        ReadLine(line);
    }
    // No header follows the last glyph, so its height is checked here.
    FinishGlyph();
    current_ = nullptr;
}

void Font::ReadLine(std::string_view line)
{
    if (line.size() == 2 && line[0] == ':') {
        FinishGlyph();
        currentName_ = line[1];
        // Map nodes stay put, so the pointer survives later insertions. A repeated character
        // appends to its old rows: 12 + 12 = 24 fails the height check.
        current_ = &glyphs_[currentName_];
        return;
    }
    if (line.empty() || !current_)
        return;
    if (current_->rows.empty())
        current_->width = int(line.size());
    if (int(line.size()) != current_->width)
        throw std::runtime_error(std::string("font: ragged glyph '") + currentName_ + "'");
    current_->rows.emplace_back(line);
}

void Font::FinishGlyph() const
{
    if (current_ && current_->rows.size() != size_t(capRows))
        throw std::runtime_error(std::string("font: glyph '") + currentName_ + "' is not 12 rows high");
}

const Glyph& Font::GlyphFor(char c) const
{
    auto it = glyphs_.find(c);
    if (it == glyphs_.end())
        throw std::runtime_error(std::string("font: no glyph for '") + c + "'");
    return it->second;
}

}  // namespace imagegen

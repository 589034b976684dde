// The program's own bitmap font: just the letters its texts need. The
// lower-case letters use the bottom 8 rows (x-height), and nothing in the
// program's texts descends below the base line. Strokes are two cells wide,
// so the font is bold at its natural size.
#pragma once

#include <string_view>

namespace imagegen {

std::string_view BoldFontArt();

}  // namespace imagegen

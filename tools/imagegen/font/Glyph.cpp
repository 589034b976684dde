/*
 * Bounds-checked ink lookup, so callers may probe cells beyond the glyph.
 */
#include "font/Glyph.h"

namespace imagegen {

bool Glyph::Cell(int i, int j) const
{
    return j >= 0 && j < capRows && i >= 0 && i < width && rows[size_t(j)][size_t(i)] == '#';
}

}  // namespace imagegen

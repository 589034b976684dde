// One letter of the bitmap font: rows of cells, '#' for ink.
#pragma once

#include <string>
#include <vector>

namespace imagegen {

// Every glyph is this many rows high: the capital height.
constexpr int capRows = 12;

struct Glyph {
    int width = 0;
    std::vector<std::string> rows;

    // Whether cell (i, j) is inked; cells outside the glyph are not.
    bool Cell(int i, int j) const;
};

}  // namespace imagegen

// Median-cut colour reduction: the colours of an image, weighted by how often
// each occurs, are split into boxes until there are enough; each box gives
// one palette colour, its weighted average.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "formats/Rgb8.h"

namespace imagegen {

class MedianCut {
public:
    // colour key -> number of pixels of that colour
    explicit MedianCut(const std::map<std::uint32_t, std::uint32_t>& histogram);

    // At most 'want' colours.
    std::vector<Rgb8> Colours(std::size_t want);

private:
    struct Entry {
        std::array<int, 3> c;
        std::uint32_t n;
    };
    struct Cell {
        std::size_t begin, end;
    };

    // The widest range of any channel in the cell, and which channel it is.
    int Spread(const Cell& cell, int& axis) const;
    double PixelCount(const Cell& cell) const;
    // The cell with the widest spread weighted by its pixel count; false when
    // no cell can be split any more.
    bool PickCell(std::size_t& pick, int& axis) const;
    // Splits the cell at the weighted median along the axis.
    void Split(std::size_t pick, int axis);
    Rgb8 Average(const Cell& cell) const;

    std::vector<Entry> entries_;
    std::vector<Cell> cells_;
};

}  // namespace imagegen

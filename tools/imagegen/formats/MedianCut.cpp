/*
 * Reduces a colour histogram by repeated splitting. Cells are half-open index ranges that together
 * cover entries_; a split sorts just the chosen range and cuts it in two, so the other cells stay
 * valid. Colours repeats pick and split until it has enough cells or none can be split, then
 * averages each one. The cells persist, so a later call goes on from the earlier splits.
 */
#include "formats/MedianCut.h"

#include <algorithm>
#include <cmath>

#include "raster/Colour.h"

namespace imagegen {

MedianCut::MedianCut(const std::map<std::uint32_t, std::uint32_t>& histogram)
{
    for (const auto& [key, n] : histogram) {
        Rgb8 p = Rgb8::FromKey(key);
        entries_.push_back(Entry{{p.r, p.g, p.b}, n});
    }
    cells_.push_back(Cell{0, entries_.size()});
}

std::vector<Rgb8> MedianCut::Colours(std::size_t want)
{
    while (cells_.size() < want) {
        std::size_t pick = 0;
        int axis = 0;
        if (!PickCell(pick, axis))
            break;
        Split(pick, axis);
    }
    std::vector<Rgb8> colours;
    for (const Cell& cell : cells_)
        colours.push_back(Average(cell));
    return colours;
}

int MedianCut::Spread(const Cell& cell, int& axis) const
{
    // Starting below zero sets the axis even when the channels are flat; ties keep the earlier
    // channel.
    int best = -1;
    for (int a = 0; a < 3; ++a) {
        int lo = 255, hi = 0;
        for (std::size_t i = cell.begin; i < cell.end; ++i) {
            lo = std::min(lo, entries_[i].c[std::size_t(a)]);
            hi = std::max(hi, entries_[i].c[std::size_t(a)]);
        }
        if (hi - lo > best) {
            best = hi - lo;
            axis = a;
        }
    }
    return best;
}

double MedianCut::PixelCount(const Cell& cell) const
{
    double count = 0;
    for (std::size_t e = cell.begin; e < cell.end; ++e)
        count += entries_[e].n;
    return count;
}

bool MedianCut::PickCell(std::size_t& pick, int& pickAxis) const
{
    bool found = false;
    double pickScore = 0;
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        if (cells_[i].end - cells_[i].begin < 2)
            continue;
        int axis = 0;
        int s = Spread(cells_[i], axis);
        // The square root damps the pixel count: spread 100 over 4 pixels scores 200, spread 20
        // over 400 scores 400.
        double score = s * std::sqrt(PixelCount(cells_[i]));
        if (s > 0 && score > pickScore) {
            pickScore = score;
            pick = i;
            pickAxis = axis;
            found = true;
        }
    }
    return found;
}

void MedianCut::Split(std::size_t pick, int axis)
{
    Cell cell = cells_[pick];
    std::sort(entries_.begin() + std::ptrdiff_t(cell.begin), entries_.begin() + std::ptrdiff_t(cell.end),
              [axis](const Entry& a, const Entry& b) {
                  if (a.c[std::size_t(axis)] != b.c[std::size_t(axis)])
                      return a.c[std::size_t(axis)] < b.c[std::size_t(axis)];
                  // Comparing the whole colour on ties keeps the result independent of how
                  // std::sort orders equal keys.
                  return a.c < b.c;
              });
    double total = PixelCount(cell);
    double acc = 0;
    std::size_t mid = cell.begin + 1;
    // Stopping short of the last entry leaves both halves non-empty: counts 5, 3, 2 are cut after
    // the first, counts 1, 1, 8 before the last.
    for (std::size_t e = cell.begin; e < cell.end - 1; ++e) {
        acc += entries_[e].n;
        mid = e + 1;
        if (acc >= total / 2)
            break;
    }
    cells_[pick] = Cell{cell.begin, mid};
    cells_.push_back(Cell{mid, cell.end});
}

Rgb8 MedianCut::Average(const Cell& cell) const
{
    double sum[3] = {0, 0, 0}, n = 0;
    for (std::size_t e = cell.begin; e < cell.end; ++e) {
        for (int a = 0; a < 3; ++a)
            sum[a] += double(entries_[e].c[std::size_t(a)]) * entries_[e].n;
        n += entries_[e].n;
    }
    // Weighted by pixels: 10 three times and 20 once average 12.5 before conversion.
    return Rgb8{ToChannel(sum[0] / n), ToChannel(sum[1] / n), ToChannel(sum[2] / n)};
}

}  // namespace imagegen

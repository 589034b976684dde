/*
 * Builds a bitmap's colour table, then maps colours to indices in it. The constructor fixes the
 * table; lookups search it linearly and remember each answer by packed colour, so a repeated
 * colour costs one map lookup.
 */
#include "formats/Palette.h"

#include "formats/MedianCut.h"

namespace imagegen {

Palette::Palette(const std::vector<Rgb8>& pixels, const std::vector<Rgb8>& keep)
{
    std::map<std::uint32_t, std::uint32_t> histogram;
    for (const Rgb8& p : pixels)
        ++histogram[p.Key()];

    if (histogram.size() <= 256) {
        for (const auto& entry : histogram)
            colours_.push_back(Rgb8::FromKey(entry.first));
        return;
    }
    for (const Rgb8& k : keep) {
        colours_.push_back(k);
        // Kept colours leave the histogram so that the cut spends no entries on them; five kept
        // colours leave it 251.
        histogram.erase(k.Key());
    }
    std::vector<Rgb8> cut = MedianCut(histogram).Colours(256 - colours_.size());
    colours_.insert(colours_.end(), cut.begin(), cut.end());
}

std::uint8_t Palette::IndexOf(const Rgb8& p)
{
    auto it = nearest_.find(p.Key());
    if (it != nearest_.end())
        return it->second;
    std::uint8_t index = Nearest(p);
    nearest_[p.Key()] = index;
    return index;
}

std::uint8_t Palette::Nearest(const Rgb8& p) const
{
    size_t best = 0;
    long bestD = -1;
    for (size_t i = 0; i < colours_.size(); ++i) {
        long dr = long(p.r) - colours_[i].r, dg = long(p.g) - colours_[i].g, db = long(p.b) - colours_[i].b;
        // Being 10 off costs 400 in green, 300 in red and 200 in blue.
        long d = 3 * dr * dr + 4 * dg * dg + 2 * db * db;
        // The strict comparison gives a tie to the lowest index.
        if (bestD < 0 || d < bestD) {
            bestD = d;
            best = i;
        }
    }
    return std::uint8_t(best);
}

}  // namespace imagegen

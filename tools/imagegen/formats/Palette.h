// The 256-colour palette of a bitmap, and the nearest palette entry of a colour.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "formats/Rgb8.h"

namespace imagegen {

class Palette {
public:
    // When the image has no more than 256 colours, they are used exactly.
    // Otherwise the colours in 'keep' are kept exactly and the rest of the
    // palette comes from a median cut of the image's colours.
    Palette(const std::vector<Rgb8>& pixels, const std::vector<Rgb8>& keep);

    const std::vector<Rgb8>& Colours() const { return colours_; }

    // The index of the closest entry, by a distance weighted for the eye.
    std::uint8_t IndexOf(const Rgb8& p);

private:
    std::uint8_t Nearest(const Rgb8& p) const;

    std::vector<Rgb8> colours_;
    std::map<std::uint32_t, std::uint8_t> nearest_;
};

}  // namespace imagegen

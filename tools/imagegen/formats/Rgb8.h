// An opaque colour as a bitmap stores it.
#pragma once

#include <cstdint>

namespace imagegen {

struct Rgb8 {
    std::uint8_t r, g, b;

    std::uint32_t Key() const { return (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | b; }

    static Rgb8 FromKey(std::uint32_t k)
    {
        return Rgb8{std::uint8_t(k >> 16), std::uint8_t((k >> 8) & 0xFF), std::uint8_t(k & 0xFF)};
    }
};

}  // namespace imagegen

/*
 * Appends integers low byte first, whatever the host's byte order: 0x1234 becomes 34 12.
 */
#include "formats/Bytes.h"

namespace imagegen {

void Put16(Bytes& b, unsigned v)
{
    b.push_back(std::uint8_t(v & 0xFF));
    b.push_back(std::uint8_t((v >> 8) & 0xFF));
}

void Put32(Bytes& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(std::uint8_t((v >> (8 * i)) & 0xFF));
}

}  // namespace imagegen

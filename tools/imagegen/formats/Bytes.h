// The bytes of a file being written, and little-endian numbers in it.
#pragma once

#include <cstdint>
#include <vector>

namespace imagegen {

using Bytes = std::vector<std::uint8_t>;

void Put16(Bytes& b, unsigned v);
void Put32(Bytes& b, std::uint32_t v);

}  // namespace imagegen

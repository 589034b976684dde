// Frames in tests are written the way people write them down: [STX], [ETX],
// [LF] and [CR] for the framing bytes and [xHH] for any other byte, so that a
// test reads like the frame it checks.
#pragma once

#include <string>
#include <string_view>

namespace testing_wire {

inline std::string Bytes(std::string_view notation)
{
    static constexpr struct {
        std::string_view name;
        char byte;
    } names[] = {{"[STX]", 0x02}, {"[ETX]", 0x03}, {"[LF]", 0x0A}, {"[CR]", 0x0D}};
    const auto hex = [](char c) {
        return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    };
    std::string out;
    for (std::size_t i = 0; i < notation.size();) {
        bool named = false;
        for (const auto& entry : names) {
            if (notation.substr(i, entry.name.size()) == entry.name) {
                out.push_back(entry.byte);
                i += entry.name.size();
                named = true;
                break;
            }
        }
        if (named) continue;
        if (notation.substr(i, 2) == "[x" && i + 4 < notation.size() && notation[i + 4] == ']') {
            out.push_back(static_cast<char>(hex(notation[i + 2]) * 16 + hex(notation[i + 3])));
            i += 5;
            continue;
        }
        out.push_back(notation[i++]);
    }
    return out;
}

// The bytes a receiver hands to the parser: everything before the ETX.
inline std::string FrameBody(std::string_view notation)
{
    std::string bytes = Bytes(notation);
    if (!bytes.empty() && bytes.back() == 0x03) bytes.pop_back();
    return bytes;
}

}  // namespace testing_wire

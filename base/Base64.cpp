#include "Base64.h"

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six bits a character stands for, or 64 for a character outside the alphabet.
constexpr unsigned SixBits(char c)
{
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 26;
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0') + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 64;
}

}  // namespace

std::string EncodeBase64(const std::uint8_t* data, std::size_t size)
{
    std::string text;
    text.reserve((size + 2) / 3 * 4);
    for (std::size_t at = 0; at < size; at += 3) {
        const std::size_t left = size - at;
        const unsigned group = (unsigned{data[at]} << 16) | (left > 1 ? unsigned{data[at + 1]} << 8 : 0u) |
                               (left > 2 ? unsigned{data[at + 2]} : 0u);
        text.push_back(alphabet[(group >> 18) & 63]);
        text.push_back(alphabet[(group >> 12) & 63]);
        text.push_back(left > 1 ? alphabet[(group >> 6) & 63] : '=');
        text.push_back(left > 2 ? alphabet[group & 63] : '=');
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text, std::size_t maxBytes)
{
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.size() / 4 > maxBytes / 3 + 1) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    const std::size_t bytes = text.size() / 4 * 3 - padding;
    if (bytes > maxBytes) return std::nullopt;

    std::vector<std::uint8_t> out;
    out.reserve(bytes);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        const std::size_t pads = last ? padding : 0;
        unsigned group = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const unsigned bits = i >= 4 - pads ? 0u : SixBits(text[at + i]);
            if (bits > 63) return std::nullopt;
            group = (group << 6) | bits;
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (pads < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (pads < 1) out.push_back(static_cast<std::uint8_t>(group));
        // The bits under the padding must be zero, so that one byte string
        // has exactly one text.
        if ((pads == 1 && (group & 0xFF) != 0) || (pads == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
    }
    return out;
}

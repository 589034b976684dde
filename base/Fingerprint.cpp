#include "Fingerprint.h"

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Sha256Digest> ParseFingerprint(std::string_view text)
{
    Sha256Digest digest{};
    std::size_t digits = 0;
    for (const char c : text) {
        // Separators as the tools print them, and blanks left from a copy.
        if (c == ':' || c == ' ' || c == '\t') continue;
        const int value = HexValue(c);
        if (value < 0 || digits == 2 * digest.size()) return std::nullopt;
        digest[digits / 2] = static_cast<std::uint8_t>(digits % 2 == 0 ? value << 4 : digest[digits / 2] | value);
        ++digits;
    }
    if (digits != 2 * digest.size()) return std::nullopt;
    return digest;
}

std::string FormatFingerprint(const Sha256Digest& digest)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(3 * digest.size());
    for (const std::uint8_t byte : digest) {
        if (!text.empty()) text += ':';
        text += hex[byte >> 4];
        text += hex[byte & 0x0F];
    }
    return text;
}

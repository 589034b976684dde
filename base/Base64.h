// Base64 (RFC 4648, with padding) for binary tokens that travel in the
// text lines of a frame: a sign-on ticket, a first-use secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

std::string EncodeBase64(const std::uint8_t* data, std::size_t size);
inline std::string EncodeBase64(const std::vector<std::uint8_t>& bytes)
{
    return EncodeBase64(bytes.data(), bytes.size());
}

// The bytes a text names, or nothing when the text is not strictly Base64:
// a length that is no multiple of four, a character outside the alphabet,
// padding anywhere but at the end, or bits left over in the last group.
// A text of more than `maxBytes` decoded bytes is refused before any work.
std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text, std::size_t maxBytes);

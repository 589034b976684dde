// A certificate's SHA-256 fingerprint as an administrator writes it down:
// 64 hex digits, in either case, with or without colons (or blanks)
// between them, as `openssl x509 -fingerprint -sha256` and the server's
// own tools print it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest a fingerprint text names, or nothing when the text is not one
// (a wrong length, a character that is no hex digit).
std::optional<Sha256Digest> ParseFingerprint(std::string_view text);

// "AB:CD:..." in upper case, the way the fingerprint is usually shown.
std::string FormatFingerprint(const Sha256Digest& digest);

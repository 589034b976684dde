// First-use sign-on's secrets: 32 random bytes the server gives a client
// with each DONE, kept by the server only as their SHA-256 hashes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace memotak {

inline constexpr std::size_t signOnSecretBytes = 32;

// Fresh secret bytes from OpenSSL's generator; empty when it fails.
std::vector<std::uint8_t> MakeSignOnSecret();
// The SHA-256 of a secret, as 64 hex digits: what the store keeps.
std::string HashSignOnSecret(std::span<const std::uint8_t> secret);
// Compares two hashes in a time that does not tell where they differ;
// an empty hash matches nothing.
bool SameSecretHash(const std::string& a, const std::string& b);

}  // namespace memotak

/*
 * Makes first-use secrets, hashes them to small hex digits and compares such hashes; an empty
 * result stands for failure throughout.
 */
#include "SignOnSecret.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace memotak {

std::vector<std::uint8_t> MakeSignOnSecret()
{
    std::vector<std::uint8_t> secret(signOnSecretBytes);
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) return {};
    return secret;
}

std::string HashSignOnSecret(std::span<const std::uint8_t> secret)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(secret.data(), secret.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0x3F becomes "3f".
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 15]);
    }
    return hex;
}

bool SameSecretHash(const std::string& a, const std::string& b)
{
    // Empty is ruled out first, so two failed hashes never match; equal sizes keep CRYPTO_memcmp
    // within both strings.
    return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace memotak

// The pinned certificate's fingerprint as an administrator may write it.
#include <gtest/gtest.h>

#include <string>

#include "Fingerprint.h"

namespace {

// The fingerprint of one certificate, as `openssl x509 -fingerprint -sha256`
// prints it.
constexpr char printed[] =
    "5E:88:48:98:DA:28:04:71:51:D0:E5:6F:8D:C6:29:27:73:60:3D:0D:6A:AB:BD:D6:2A:11:EF:72:1D:15:42:D8";

struct FingerprintRow {
    // Becomes the test's name suffix through the generator below, so it must be unique and hold
    // only letters, digits or underscores.
    const char* name;
    std::string text;
    bool valid;
};

class FingerprintTest : public testing::TestWithParam<FingerprintRow> {};

// Each accepted spelling must format back to the one printed form, upper case with colons,
// whatever case, colons or outer blanks it came with.
TEST_P(FingerprintTest, ReadsTheDigestOrRefusesTheText)
{
    const FingerprintRow& row = GetParam();
    const std::optional<Sha256Digest> digest = ParseFingerprint(row.text);
    // A mismatch ends the test here, so the dereference below never meets an empty optional.
    ASSERT_EQ(digest.has_value(), row.valid);
    if (row.valid) {
        EXPECT_EQ(FormatFingerprint(*digest), printed);
    }
}

// Without(printed, ':') turns 95 characters into the 64 bare hex digits.
std::string Without(std::string text, char c)
{
    std::erase(text, c);
    return text;
}

std::string Lower(std::string text)
{
    // The inner cast keeps a negative char from reaching std::tolower, where it would be
    // undefined.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Refused rows mostly differ from the printed form in one respect: substr(1) leaves 63 digits, "G"
// replaces the first digit at unchanged length, and Sha1Length is well formed but has 20 bytes,
// not 32.
INSTANTIATE_TEST_SUITE_P(
    Texts, FingerprintTest,
    testing::Values(FingerprintRow{"AsPrinted", printed, true},
                    FingerprintRow{"LowerCase", Lower(printed), true},
                    FingerprintRow{"WithoutColons", Without(printed, ':'), true},
                    FingerprintRow{"BlanksAround", std::string("  ") + printed + " ", true},
                    FingerprintRow{"Empty", "", false},
                    FingerprintRow{"OneDigitShort", std::string(printed).substr(1), false},
                    FingerprintRow{"OneDigitMore", std::string(printed) + "0", false},
                    FingerprintRow{"Sha1Length", "A9:4A:8F:E5:CC:B1:9B:A6:1C:4C:08:73:D3:91:E9:87:98:2F:BB:D3", false},
                    FingerprintRow{"NotHex", "G" + std::string(printed).substr(1), false},
                    FingerprintRow{"OtherSeparator",
                                   "5E-88:48:98:DA:28:04:71:51:D0:E5:6F:8D:C6:29:27:73:60:3D:0D:6A:AB:BD:D6:2A:11:EF:72:1D:15:42:D8",
                                   false}),
    [](const testing::TestParamInfo<FingerprintRow>& info) { return std::string(info.param.name); });

}  // namespace

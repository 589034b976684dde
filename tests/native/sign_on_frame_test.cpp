// The sign-on frames and the Base64 their tokens travel in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Base64.h"
#include "Protocol.h"
#include "SignOn.h"

namespace {

// Cuts off only the last character. The STX stays in front, as the parsers below expect it.
std::string Body(const std::string& frame) { return frame.substr(0, frame.size() - 1); }  // without the ETX

TEST(SignOnFrame, EachStepReadsBackAsItWasBuilt)
{
    struct Case {
        wire::SignOnStep step;
        std::string first, second;
    };
    // The cases cover an empty second field, both fields empty, and a first field of 60000
    // characters. Both parsers have to class each one as SignOn, since client and server steps
    // share one format.
    const std::vector<Case> cases = {
        {wire::SignOnStep::Hello, "kerberos first-use", ""},
        {wire::SignOnStep::Use, "first-use", ""},
        {wire::SignOnStep::Kerberos, std::string(60000, 'A'), ""},
        {wire::SignOnStep::More, "YWJj", ""},
        {wire::SignOnStep::FirstUse, "jsmith", ""},
        {wire::SignOnStep::FirstUse, "jsmith", "c2VjcmV0"},
        {wire::SignOnStep::Done, "jsmith", "bmV4dA=="},
        {wire::SignOnStep::Done, "", ""},
    };
    for (const Case& c : cases) {
        const std::string body = Body(wire::BuildSignOnFrame(c.step, c.first, c.second));
        EXPECT_EQ(wire::ParseClientFrame(body).kind, wire::ClientFrame::Kind::SignOn);
        EXPECT_EQ(wire::ParseServerFrame(body).kind, wire::ServerFrame::Kind::SignOn);
        const auto parsed = wire::ParseSignOnFrame(body);
        ASSERT_TRUE(parsed.has_value()) << c.first;
        EXPECT_EQ(parsed->step, c.step);
        EXPECT_EQ(parsed->first, c.first);
        EXPECT_EQ(parsed->second, c.second);
    }
}

TEST(SignOnFrame, FieldsCannotMoveOneAnother)
{
    // A name with a line break would otherwise put its tail in the secret's place.
    const std::string frame = wire::BuildSignOnFrame(wire::SignOnStep::FirstUse, "mjones\nc2VjcmV0", "x\x03y");
    // The first ETX in the frame has to be its last character. One left inside the secret would
    // end the frame early for a reader that splits the stream there.
    EXPECT_EQ(frame.find('\x03'), frame.size() - 1);
    const std::string body = Body(frame);
    const auto parsed = wire::ParseSignOnFrame(body);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->first, "mjones?c2VjcmV0");
    EXPECT_EQ(parsed->second, "x?y");
}

TEST(SignOnFrame, WhatIsNoSignOnFrameIsRefused)
{
    // The last literal is split because C is a hex digit: in one piece it would read as the escape
    // \x02C. HELLO2 shows that a step has to match whole, not by its beginning.
    for (const std::string frame : {"", "\x02", "\x02SIGNON", "\x02SIGNON\n", "\x02SIGNON\nHELLO2\nkerberos",
                                    "\x02signon\nHELLO\n", "\x02SIGNON\nhello\n", "\x02" "CONNECT\njsmith\nPC\n0000"}) {
        EXPECT_FALSE(wire::ParseSignOnFrame(frame).has_value()) << frame;
    }
}

TEST(SignOnFrame, MechanismListsAreReadWordByWord)
{
    EXPECT_TRUE(wire::NamesMechanism("kerberos first-use", "first-use"));
    EXPECT_TRUE(wire::NamesMechanism("kerberos first-use", "kerberos"));
    EXPECT_FALSE(wire::NamesMechanism("kerberos-x first", "first-use"));
    EXPECT_FALSE(wire::NamesMechanism("kerberos-x", "kerberos"));
    EXPECT_FALSE(wire::NamesMechanism("", "kerberos"));
}

TEST(Base64, RoundTripsEveryLengthAndByte)
{
    std::vector<std::uint8_t> bytes;
    for (int n = 0; n < 300; ++n) {
        const std::string text = EncodeBase64(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        const auto back = DecodeBase64(text, 300);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, bytes);
        // 37 is odd, so n * 37 + 11 cut to a byte takes all 256 values before it repeats. The 300
        // rounds cover every byte and each of the three tail lengths.
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
    EXPECT_EQ(EncodeBase64(std::vector<std::uint8_t>{'f', 'o', 'o', 'b', 'a'}), "Zm9vYmE=");
}

TEST(Base64, RefusesEverythingButStrictBase64)
{
    // Zh== has a right length and alphabet, but h is 33, binary 100001, and its low four bits
    // belong to no byte. They must be zero, as in Zg==, or two texts would stand for the same
    // bytes.
    for (const std::string text : {"Zm9", "Zm9v\n", "Zm=v", "Z===", "=m9v", "Zm9v Zm9v", "Zm9v!A==", "Zh==", "Zm9vYmF=",
                                   "Zm9vYm=="}) {
        EXPECT_FALSE(DecodeBase64(text, 100).has_value()) << text;
    }
    // A text longer than the bound is refused, not decoded and then thrown away.
    EXPECT_TRUE(DecodeBase64("Zm9vYmFy", 6).has_value());
    // Eight characters without padding hold 8 / 4 * 3 = 6 bytes, one more than this bound.
    EXPECT_FALSE(DecodeBase64("Zm9vYmFy", 5).has_value());
    EXPECT_FALSE(DecodeBase64(std::string(4000000, 'A'), 64 * 1024).has_value());
}

}  // namespace

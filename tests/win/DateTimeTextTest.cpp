// COleDateTime as text: Format in a locale's formats (or the fixed form for
// early years) and ParseDateTime reading that text back.
#include <windows.h>

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "OleDateTime.h"
#include "WinTestSupport.h"

namespace {

constexpr LCID englishUS = 0x0409;
constexpr LCID german = 0x0407;

std::string Text(const COleDateTime& time, LCID locale = englishUS)
{
    return static_cast<const char*>(time.Format(locale));
}

// Locales whose formats differ in order, separators, 12/24 hours, quoted
// text and where the morning/afternoon word stands.
const LCID roundTripLocales[] = {
    LOCALE_USER_DEFAULT,
    englishUS,
    0x0809,  // English (UK): dd/MM/yyyy HH:mm:ss
    german,  // d.M.yyyy
    0x041d,  // Swedish: yyyy-MM-dd, the same as the fixed form
    0x040e,  // Hungarian: "yyyy. MM. dd." H:mm:ss
    0x0412,  // Korean: the afternoon word before the time
    0x0411,  // Japanese: yyyy/M/d H:mm:ss
    0x0c0a,  // Spanish: d/M/yyyy H:mm:ss
    0x0c0c,  // French (Canada): HH 'h' mm 'min' ss 's'
    0x0402,  // Bulgarian: quoted text after the date and the time
};

const COleDateTime roundTripTimes[] = {
    {2024, 2, 29, 13, 5, 9},
    {2000, 1, 1, 0, 0, 0},      // midnight: 12 AM
    {1999, 12, 31, 12, 0, 0},   // noon: 12 PM
    {1601, 1, 1, 0, 0, 1},      // the first year the platform formats
    {9999, 12, 31, 23, 59, 59},
    {1600, 12, 31, 23, 59, 59},  // from here down the fixed form
    {99, 3, 4, 5, 6, 7},
    {0, 1, 1, 0, 0, 0},
};

class RoundTrip : public testing::TestWithParam<std::tuple<LCID, COleDateTime>> {};

TEST_P(RoundTrip, ParsesWhatFormatWrites)
{
    const auto [locale, time] = GetParam();
    ASSERT_EQ(time.GetStatus(), COleDateTime::valid);
    const CString text = time.Format(locale);
    COleDateTime read(1, 1, 1, 1, 1, 1);
    ASSERT_TRUE(read.ParseDateTime(text, locale)) << text;
    EXPECT_EQ(read, time) << text;
}

INSTANTIATE_TEST_SUITE_P(Locales, RoundTrip,
                         testing::Combine(testing::ValuesIn(roundTripLocales), testing::ValuesIn(roundTripTimes)));

TEST(DateTimeFormat, WritesTheLocaleFormatOrTheFixedForm)
{
    const struct {
        COleDateTime time;
        LCID locale;
        const char* expected;
    } cases[] = {
        {{2024, 2, 29, 13, 5, 9}, englishUS, "2/29/2024 1:05:09 PM"},
        {{2024, 2, 29, 13, 5, 9}, german, "29.2.2024 13:05:09"},
        {{1601, 1, 1, 0, 0, 0}, englishUS, "1/1/1601 12:00:00 AM"},
        {{1600, 12, 31, 23, 59, 59}, englishUS, "1600-12-31 23:59:59"},
        {{7, 8, 9, 1, 2, 3}, german, "0007-08-09 01:02:03"},
        {{2024, 2, 30, 0, 0, 0}, englishUS, COleDateTime::invalidText},
    };
    for (const auto& c : cases) EXPECT_EQ(Text(c.time, c.locale), c.expected);
}

TEST(DateTimeParse, ReadsTheLocaleFormatLeniently)
{
    const struct {
        const char* text;
        COleDateTime expected;
    } cases[] = {
        {"2/29/2024", {2024, 2, 29, 0, 0, 0}},
        {"  2/29/2024   1:05:09 pm ", {2024, 2, 29, 13, 5, 9}},
        {"12/31/1999 12:59:59 AM", {1999, 12, 31, 0, 59, 59}},
        {"0099-03-04 05:06:07", {99, 3, 4, 5, 6, 7}},
        {"2024-02-29 13:05:09", {2024, 2, 29, 13, 5, 9}},
    };
    for (const auto& c : cases) {
        COleDateTime read;
        EXPECT_TRUE(read.ParseDateTime(c.text, englishUS)) << c.text;
        EXPECT_EQ(read, c.expected) << c.text;
    }
}

TEST(DateTimeParse, RejectsTextThatIsNoDateAndTimeAndKeepsTheValue)
{
    const char* const texts[] = {
        "",
        COleDateTime::invalidText,
        "2/30/2024",                 // no such day
        "13/1/2024",                 // no such month
        "2/29/2024 13:05:09 PM",     // no such hour on a 12-hour clock
        "2/29/2024 1:60:00 PM",
        "2/29/2024 1:05:09 PM and more",
        "29.2.2024 13:05:09",        // another locale's format
        "0099-03-04 25:06:07",
        "10000-01-01 00:00:00",
    };
    const COleDateTime before(2001, 2, 3, 4, 5, 6);
    for (const char* text : texts) {
        COleDateTime read = before;
        EXPECT_FALSE(read.ParseDateTime(text, englishUS)) << text;
        EXPECT_EQ(read, before) << text;
    }
}

// The user may set formats of their own; these bring in names, eras, quoted
// text, two-digit years and the one-letter morning/afternoon mark.
class UserFormats : public testing::Test {
protected:
    void SetUp() override
    {
        savedDate_ = Get(LOCALE_SSHORTDATE);
        savedTime_ = Get(LOCALE_STIMEFORMAT);
    }
    void TearDown() override
    {
        ::SetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, savedDate_.c_str());
        ::SetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STIMEFORMAT, savedTime_.c_str());
    }
    static std::string Get(LCTYPE item)
    {
        char text[128] = {};
        ::GetLocaleInfoA(LOCALE_USER_DEFAULT, item, text, sizeof text);
        return text;
    }

private:
    std::string savedDate_;
    std::string savedTime_;
};

TEST_F(UserFormats, RoundTripThroughTheUsersOwnFormats)
{
    const struct {
        const char* date;
        const char* time;
    } formats[] = {
        {"dd-MMM-yy", "HH:mm:ss"},
        {"dddd, MMMM d, yyyy", "h:mm:ss t"},
        {"ddd d MMM yyyy", "tt hh:mm:ss"},
        {"gg yyyy/MM/dd", "HH 'h' mm 'min' ss 's'"},
        {"'Day' d 'of' M'', yyyy", "H.mm.ss"},
    };
    const COleDateTime times[] = {{2024, 9, 29, 13, 5, 9}, {1987, 5, 1, 0, 0, 0}, {2029, 12, 31, 11, 59, 59}};
    for (const auto& format : formats) {
        ASSERT_TRUE(::SetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, format.date));
        ASSERT_TRUE(::SetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STIMEFORMAT, format.time));
        for (const COleDateTime& time : times) {
            const CString text = time.Format();
            COleDateTime read;
            EXPECT_TRUE(read.ParseDateTime(text)) << format.date << " | " << text;
            EXPECT_EQ(read, time) << format.date << " | " << text;
        }
    }
}

}  // namespace

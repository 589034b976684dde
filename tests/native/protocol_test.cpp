/*
 * Checks the functions that take lines, numbers and time stamps apart, build and parse the frames
 * of both directions, and predict frame sizes. Most tests walk a table whose strings spell control
 * bytes as [STX], [LF] or [ETX]; Bytes turns them into the real bytes. Several tests feed a built
 * frame, less its closing ETX, to the parser of the other side, which holds both to one layout.
 * ParseServerFrame returns views, so a frame's string has to outlive the fields being compared.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "Protocol.h"
#include "WireText.h"

namespace {

using testing_wire::Bytes;
using testing_wire::FrameBody;

// ---------------------------------------------------------------------------
// PopLine

struct PopLineCase {
    const char* name;
    const char* source;
    // False means nothing was left to take once the leading byte was dropped. An empty line ended
    // by an LF still counts as taken.
    bool taken;
    const char* line;  // nullptr: the line variable keeps its old value
    // What must remain in the source. It is checked when nothing is taken too, since a lone STX or
    // CR is consumed all the same.
    const char* rest;
};

// The rule behind the rows: drop one leading STX or CR, then take everything up to the first LF
// and remove that LF. From "[CR][CR]A[LF]B" one CR goes, the line is "[CR]A" and B remains. Both
// overloads run through this table.
const PopLineCase popLineCases[] = {
    {"empty source", "", false, nullptr, ""},
    {"lone STX is consumed", "[STX]", false, nullptr, ""},
    {"lone CR is consumed", "[CR]", false, nullptr, ""},
    {"only one STX dropped", "[STX][STX]A", true, "[STX]A", ""},
    {"only one CR dropped", "[CR][CR]A[LF]B", true, "[CR]A", "B"},
    {"leading CR dropped", "[CR]A[LF]B", true, "A", "B"},
    {"CR before LF stays", "A[CR][LF]B", true, "A[CR]", "B"},
    {"empty first line", "[LF]A", true, "", "A"},
    {"STX then LF", "[STX][LF]", true, "", ""},
    {"last line without LF", "A", true, "A", ""},
    {"frame start", "[STX]MESSAGE[LF]2002", true, "MESSAGE", "2002"},
    {"STX inside a line stays", "x[STX]MESSAGE[LF]y", true, "x[STX]MESSAGE", "y"},
    {"NUL is an ordinary byte", "A[x00]B[LF]C", true, "A[x00]B", "C"},
};

TEST(PopLine, TakesOneLine)
{
    for (const PopLineCase& c : popLineCases) {
        // Kept in a variable because source is a view into it; a temporary would be gone before
        // the call.
        const std::string bytes = Bytes(c.source);
        std::string_view source = bytes;
        // A marker value, so that a call that takes nothing can be shown to leave line alone.
        std::string_view line = "untouched";
        EXPECT_EQ(wire::PopLine(source, line), c.taken) << c.name;
        EXPECT_EQ(line, c.line ? Bytes(c.line) : "untouched") << c.name;
        EXPECT_EQ(source, Bytes(c.rest)) << c.name;
    }
}

// This overload shortens an owned string instead of moving a view. Sharing the table keeps the two
// from drifting apart.
TEST(PopLine, StringOverloadAgrees)
{
    for (const PopLineCase& c : popLineCases) {
        std::string source = Bytes(c.source);
        std::string line = "untouched";
        EXPECT_EQ(wire::PopLine(source, line), c.taken) << c.name;
        EXPECT_EQ(line, c.line ? Bytes(c.line) : "untouched") << c.name;
        EXPECT_EQ(source, Bytes(c.rest)) << c.name;
    }
}

TEST(PopLine, TakesAFrameApartLineByLine)
{
    // A separator LF followed by CR: the CR goes with the next line taken.
    const std::string frame = Bytes("[STX]A[LF][CR]B[CR][LF][LF]C");
    std::string_view source = frame;
    std::string_view line;
    std::vector<std::string> lines;
    while (wire::PopLine(source, line)) lines.emplace_back(line);
    // The CR before an LF stays with B, two LFs in a row give an empty line, and C is taken
    // without an LF. The next call finds nothing and ends the loop.
    EXPECT_EQ(lines, (std::vector<std::string>{"A", Bytes("B[CR]"), "", "C"}));
    EXPECT_TRUE(source.empty());
}

// ---------------------------------------------------------------------------
// Numbers

TEST(ReadDecimal, ReadsLikeAtolAndSaturates)
{
    // White space and one sign may lead, then digits count up to the first other byte. Without a
    // digit straight after the sign the result is 0, as for "+-3" and "- 3". Values beyond 32 bits
    // stop at the nearest limit. The \xA0 row is two literals because the hex escape would
    // otherwise take in the 5.
    const struct {
        const char* text;
        std::int32_t value;
    } cases[] = {
        {"42", 42},
        {"42abc", 42},
        {"  42", 42},
        {"\t\n\v\f\r 42", 42},
        {"+42", 42},
        {"-7", -7},
        {"42        ", 42},
        {"4 2", 4},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"+-3", 0},
        {"- 3", 0},
        {"\xA0" "5", 0},  // a byte above 0x7F is not white space
        {"0000000000000000000042", 42},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999999999", INT32_MIN},
    };
    // The failure message puts the text in quotes so that blanks at either end can be seen.
    for (const auto& c : cases) {
        EXPECT_EQ(wire::ReadDecimal(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(FormatMessageId, PadsToTenCharactersAndNeverCuts)
{
    // The id is left-aligned and filled with blanks to ten characters, so -7 gets eight of them.
    // INT32_MIN needs eleven and is written whole, since cutting it would yield another id.
    const struct {
        std::int32_t id;
        const char* text;
    } cases[] = {
        {42, "42        "},
        {-7, "-7        "},
        {0, "0         "},
        {123456789, "123456789 "},
        {2147483647, "2147483647"},
        {INT32_MIN, "-2147483648"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire::FormatMessageId(c.id), c.text) << c.id;
        // Works because ReadDecimal stops at the first padding blank.
        EXPECT_EQ(wire::ReadDecimal(wire::FormatMessageId(c.id)), c.id);
    }
}

// ---------------------------------------------------------------------------
// Time stamps

TEST(Calendar, GregorianLeapYears)
{
    // The century rows matter most: 1900 and 2100 divide by 4 but not by 400 and are common years,
    // while 2000 and 2400 are leap years. Year 0 divides by 400, so it counts as leap.
    const struct {
        int year;
        bool leap;
    } cases[] = {{2004, true}, {2003, false}, {1900, false}, {2000, true},
                 {2100, false}, {2400, true}, {0, true}, {9999, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(wire::IsLeapYear(c.year), c.leap) << c.year;
        EXPECT_EQ(wire::DaysInMonth(c.year, 2), c.leap ? 29 : 28) << c.year;
    }
}

TEST(Calendar, MonthLengths)
{
    // Indexed by month. The zeros at 0 and 13 are the answer for a month that does not exist,
    // which lets a caller refuse any day in it.
    const int expected[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 0};
    for (int month = 0; month <= 13; ++month) {
        EXPECT_EQ(wire::DaysInMonth(2003, month), expected[month]) << month;
    }
    // Apart from the loop because -1 cannot index the table.
    EXPECT_EQ(wire::DaysInMonth(2003, -1), 0);
}

// The numbers default to 0, so a row for a refused stamp gives only its text and false.
struct StampCase {
    const char* line;
    bool valid;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

TEST(ReadTimestamp, ReadsFixedPositions)
{
    // Fields start at offsets 0, 5, 8, 11, 14 and 17, and each is read up to its first non-digit.
    // In "2002-5-17 10:20:30" offset 5 reads 5, offset 8 holds the 7 of 17, and offsets 11, 14 and
    // 17 each hold a 0. Missing time parts count as 0, but a missing month or day makes the stamp
    // invalid, as 0 is out of range for them.
    const StampCase cases[] = {
        {"2002-05-17 10:20:30", true, 2002, 5, 17, 10, 20, 30},
        {"2002-05-17", true, 2002, 5, 17, 0, 0, 0},
        {"2002-5-17 10:20:30", true, 2002, 5, 7, 0, 0, 0},  // positions, not separators
        {"2002-05-17T10:20:30Z", true, 2002, 5, 17, 10, 20, 30},
        {"2002-05-17 10", true, 2002, 5, 17, 10, 0, 0},
        {"0000-01-01 00:00:00", true, 0, 1, 1, 0, 0, 0},
        {"9999-12-31 23:59:59", true, 9999, 12, 31, 23, 59, 59},
        {"2004-02-29 12:00:00", true, 2004, 2, 29, 12, 0, 0},
        {"2000-02-29 12:00:00", true, 2000, 2, 29, 12, 0, 0},
        {"2003-02-29 12:00:00", false},
        {"1900-02-29 12:00:00", false},
        {"2002-13-01 10:00:00", false},
        {"2002-00-10 10:00:00", false},
        {"2002-04-31 10:00:00", false},
        {"2002-01-00 10:00:00", false},
        {"2002-05-17 24:00:00", false},
        {"2002-05-17 23:60:00", false},
        {"2002-05-17 23:59:60", false},
        {"-002-05-17 10:00:00", false},
        {"2002-05-17 -1:00:00", false},
        {"2002-05-1710:20:30", false},  // a digit in a separator's place runs on
        {"10000-01-01", false},
        {"", false},
        {"garbage", false},
    };
    for (const StampCase& c : cases) {
        const wire::Timestamp time = wire::ReadTimestamp(c.line);
        EXPECT_EQ(time.valid, c.valid) << c.line;
        // The other fields of an invalid stamp are left unchecked, so nothing should rely on them.
        if (!c.valid) continue;
        EXPECT_EQ(time.year, c.year) << c.line;
        EXPECT_EQ(time.month, c.month) << c.line;
        EXPECT_EQ(time.day, c.day) << c.line;
        EXPECT_EQ(time.hour, c.hour) << c.line;
        EXPECT_EQ(time.minute, c.minute) << c.line;
        EXPECT_EQ(time.second, c.second) << c.line;
    }
}

TEST(FormatTimestamp, ReadsBackUnchanged)
{
    // The year 5 is here for its padding: without the leading zeros every later field would leave
    // its fixed offset and read back wrongly.
    const wire::Timestamp times[] = {
        wire::MakeTimestamp(2002, 5, 17, 10, 20, 30),
        wire::MakeTimestamp(5, 1, 2, 3, 4, 5),
        wire::MakeTimestamp(9999, 12, 31, 23, 59, 59),
    };
    EXPECT_EQ(wire::FormatTimestamp(times[0]), "2002-05-17 10:20:30");
    EXPECT_EQ(wire::FormatTimestamp(times[1]), "0005-01-02 03:04:05");
    for (const wire::Timestamp& time : times) {
        // An assertion that ends the test, since reading back an invalid stamp would prove
        // nothing.
        ASSERT_TRUE(time.valid);
        const wire::Timestamp back = wire::ReadTimestamp(wire::FormatTimestamp(time));
        EXPECT_TRUE(back.valid);
        // Comparing the formatted text covers all six fields at once.
        EXPECT_EQ(wire::FormatTimestamp(back), wire::FormatTimestamp(time));
    }
    // MakeTimestamp checks the calendar too: 2003 has no 29 February.
    EXPECT_FALSE(wire::MakeTimestamp(2003, 2, 29, 0, 0, 0).valid);
}

// ---------------------------------------------------------------------------
// Requests

TEST(BuildRequest, ProducesTheExactBytes)
{
    using K = wire::RequestKind;
    // User and computer are the same for all rows. first and second are recipient and text for
    // Message, and first is the formatted id for DeleteMessage. The computer name appears in
    // CONNECT alone, and a message's CR and LF go out unchanged.
    const struct {
        K kind;
        const char* first;
        const char* second;
        const char* wire;
        // Each bracketed name counts as one byte: STX, USRLIST, LF and ETX make 1 + 7 + 1 + 1 =
        // 10. A delete request takes 21 with a ten-character id, and 22 for INT32_MIN.
        std::size_t length;
    } cases[] = {
        {K::Connect, "", "", "[STX]CONNECT[LF]jsmith[LF]OFFICE7[LF]0000[ETX]", 29},
        {K::Message, "mjones", "Lunch at one?[CR][LF]Bring the report.",
         "[STX]MESSAGE[LF]jsmith[LF]mjones[LF]Lunch at one?[CR][LF]Bring the report.[ETX]", 56},
        {K::Message, "mjones", "", "[STX]MESSAGE[LF]jsmith[LF]mjones[LF][ETX]", 24},
        {K::Message, "mj[ETX]nes", "a[ETX]b[ETX]", "[STX]MESSAGE[LF]jsmith[LF]mj?nes[LF]a?b?[ETX]", 28},
        {K::UserList, "", "", "[STX]USRLIST[LF][ETX]", 10},
        {K::DeleteMessage, "42        ", "", "[STX]DELMESS[LF]42        [LF][ETX]", 21},
        {K::DeleteMessage, "-7        ", "", "[STX]DELMESS[LF]-7        [LF][ETX]", 21},
        {K::DeleteMessage, "2147483647", "", "[STX]DELMESS[LF]2147483647[LF][ETX]", 21},
        {K::DeleteMessage, "-2147483648", "", "[STX]DELMESS[LF]-2147483648[LF][ETX]", 22},
    };
    for (const auto& c : cases) {
        const std::string frame =
            wire::BuildRequest(c.kind, "jsmith", "OFFICE7", Bytes(c.first), Bytes(c.second));
        EXPECT_EQ(frame, Bytes(c.wire)) << c.wire;
        EXPECT_EQ(frame.size(), c.length) << c.wire;
    }
}

// ETX ends a frame, so one inside a name would cut the request short and leave the rest to be read
// as another frame. A question mark takes its place, which keeps the length.
TEST(BuildRequest, ReplacesEtxInNames)
{
    EXPECT_EQ(wire::BuildRequest(wire::RequestKind::Connect, Bytes("j[ETX]s"), Bytes("PC[ETX]")),
              Bytes("[STX]CONNECT[LF]j?s[LF]PC?[LF]0000[ETX]"));
}

TEST(BuildRequest, DeleteCarriesTheFormattedId)
{
    // What the note's delete command sends, end to end.
    for (const std::int32_t id : {42, -7, INT32_MAX, INT32_MIN}) {
        // INT32_MIN is the id that overruns the ten-character padding, so it shows that the parser
        // does not count on a fixed width.
        const std::string frame =
            wire::BuildRequest(wire::RequestKind::DeleteMessage, "u", "c", wire::FormatMessageId(id));
        // The parser expects the frame without its closing ETX. The view points into frame, which
        // stays in scope for the checks.
        const wire::ClientFrame parsed = wire::ParseClientFrame(std::string_view(frame).substr(0, frame.size() - 1));
        EXPECT_EQ(parsed.kind, wire::ClientFrame::Kind::DeleteMessage);
        EXPECT_EQ(parsed.messageId, id);
    }
}

TEST(ParseClientFrame, ReadsEveryRequest)
{
    using K = wire::ClientFrame::Kind;
    // CONNECT needs a user name but no computer, MESSAGE needs a recipient but no text, and
    // DELMESS needs an id. Keywords match by case and must open the frame, so "connect" and
    // "x[STX]USRLIST" are ignored. The text is everything after the recipient's LF and keeps a
    // leading CR, which PopLine would have dropped.
    const struct {
        const char* wire;
        K kind;
        const char* user;
        const char* computer;
        const char* recipient;
        const char* text;
        std::int32_t id;
    } cases[] = {
        {"[STX]CONNECT[LF]jsmith[LF]OFFICE7[LF]0000[ETX]", K::Connect, "jsmith", "OFFICE7", "", "", 0},
        {"[STX]CONNECT[LF]jsmith[ETX]", K::Connect, "jsmith", "", "", "", 0},
        {"[STX]CONNECT[ETX]", K::Ignored, "", "", "", "", 0},
        {"[STX]CONNECT[LF][ETX]", K::Ignored, "", "", "", "", 0},
        {"[STX]MESSAGE[LF]jsmith[LF]mjones[LF]Lunch at one?[CR][LF]Bring the report.[ETX]",
         K::Message, "jsmith", "", "mjones", "Lunch at one?[CR][LF]Bring the report.", 0},
        {"[STX]MESSAGE[LF]jsmith[LF]mjones[LF][CR][LF]after a blank line[ETX]", K::Message, "jsmith",
         "", "mjones", "[CR][LF]after a blank line", 0},
        {"[STX]MESSAGE[LF]jsmith[LF]mjones[LF][ETX]", K::Message, "jsmith", "", "mjones", "", 0},
        {"[STX]MESSAGE[LF]jsmith[LF]mjones[ETX]", K::Message, "jsmith", "", "mjones", "", 0},
        {"[STX]MESSAGE[LF]jsmith[ETX]", K::Ignored, "", "", "", "", 0},
        {"[STX]USRLIST[LF][ETX]", K::UserList, "", "", "", "", 0},
        {"[STX]USRLIST[ETX]", K::UserList, "", "", "", "", 0},
        {"[STX]DELMESS[LF]42        [LF][ETX]", K::DeleteMessage, "", "", "", "", 42},
        {"[STX]DELMESS[LF]-2147483648[LF][ETX]", K::DeleteMessage, "", "", "", "", INT32_MIN},
        {"[STX]DELMESS[ETX]", K::Ignored, "", "", "", "", 0},
        {"[STX]connect[LF]jsmith[LF]OFFICE7[LF]0000[ETX]", K::Ignored, "", "", "", "", 0},
        {"x[STX]USRLIST[LF][ETX]", K::Ignored, "", "", "", "", 0},
        {"[ETX]", K::Ignored, "", "", "", "", 0},
    };
    for (const auto& c : cases) {
        const std::string body = FrameBody(c.wire);
        const wire::ClientFrame frame = wire::ParseClientFrame(body);
        EXPECT_EQ(frame.kind, c.kind) << c.wire;
        // The fields are compared for ignored frames too: "MESSAGE[LF]jsmith" must leave userName
        // empty although a name was there to read.
        EXPECT_EQ(frame.userName, c.user) << c.wire;
        EXPECT_EQ(frame.computerName, c.computer) << c.wire;
        EXPECT_EQ(frame.recipient, c.recipient) << c.wire;
        EXPECT_EQ(frame.text, Bytes(c.text)) << c.wire;
        EXPECT_EQ(frame.messageId, c.id) << c.wire;
    }
}

// ---------------------------------------------------------------------------
// Server frames

struct ServerFrameCase {
    const char* wire;
    wire::ServerFrame::Kind kind;
    // Defaults let a row name just the fields it expects to be filled; the others are still
    // compared and must come out empty or 0.
    const char* sender = "";
    std::int32_t id = 0;
    const char* text = "";
    const char* userList = "";
    const char* errorText = "";
    // False for the frames without a stamp and for a message whose stamp is impossible.
    bool validTime = false;
};

// The keyword decides first, and only a frame without one can be an error. That is why USRLIST
// followed by ERROR is a user list holding the text "ERROR".
TEST(ParseServerFrame, FollowsTheKeywordOrder)
{
    using K = wire::ServerFrame::Kind;
    // A message needs stamp, sender and a non-empty id line; its text may be missing. An
    // unreadable id becomes 0 and an impossible date only marks the time invalid, so in both cases
    // the message still arrives. An error is one line, possibly empty, followed by exactly ERROR:
    // a trailing LF, lower case or further text makes the frame ignored. Blanks after a sender are
    // kept.
    const ServerFrameCase cases[] = {
        {.wire = "[STX]MESSAGE[LF]2002-05-17 10:20:30[LF]mjones[LF]42[LF]See you there.[ETX]",
         .kind = K::Message, .sender = "mjones", .id = 42, .text = "See you there.", .validTime = true},
        {.wire = "[STX]MESSAGE[LF]2002-05-17 10:20:30[LF]mjones[LF]43[LF]First line[CR][LF]Second line[ETX]",
         .kind = K::Message, .sender = "mjones", .id = 43, .text = "First line[CR][LF]Second line",
         .validTime = true},
        {.wire = "[STX]MESSAGE[LF]2002-05-17 10:20:30[LF]mjones   [LF]7[LF][CR][LF]x[ETX]",
         .kind = K::Message, .sender = "mjones   ", .id = 7, .text = "[CR][LF]x", .validTime = true},
        {.wire = "[STX]MESSAGE[LF]2002-05-17 10:20:30[LF]mjones[LF]42[ETX]", .kind = K::Message,
         .sender = "mjones", .id = 42, .validTime = true},
        {.wire = "[STX]MESSAGE[LF]2002-05-17 10:20:30[LF]mjones[LF]42abc[LF]t[ETX]", .kind = K::Message,
         .sender = "mjones", .id = 42, .text = "t", .validTime = true},
        {.wire = "[STX]MESSAGE[LF]2002-05-17 10:20:30[LF]mjones[LF]  42[LF]t[ETX]", .kind = K::Message,
         .sender = "mjones", .id = 42, .text = "t", .validTime = true},
        {.wire = "[STX]MESSAGE[LF]2002-05-17 10:20:30[LF]mjones[LF]abc[LF]t[ETX]", .kind = K::Message,
         .sender = "mjones", .id = 0, .text = "t", .validTime = true},
        {.wire = "[STX]MESSAGE[LF]2002-13-01 10:00:00[LF]mjones[LF]5[LF]t[ETX]", .kind = K::Message,
         .sender = "mjones", .id = 5, .text = "t", .validTime = false},
        {.wire = "[STX]MESSAGE[LF]2002-05-17 10:20:30[LF]mjones[LF]5[LF]a[x00]b[ETX]",
         .kind = K::Message, .sender = "mjones", .id = 5, .text = "a[x00]b", .validTime = true},
        {.wire = "[STX]MESSAGE[LF]2002-05-17 10:20:30[LF]mjones[ETX]", .kind = K::Ignored},
        {.wire = "[STX]MESSAGE[LF]2002-05-17 10:20:30[LF]mjones[LF][ETX]", .kind = K::Ignored},
        {.wire = "[STX]MESSAGE[LF]2002-05-17 10:20:30[ETX]", .kind = K::Ignored},
        {.wire = "[STX]MESSAGE[ETX]", .kind = K::Ignored},
        {.wire = "[STX]message[LF]2002-05-17 10:20:30[LF]mjones[LF]42[LF]t[ETX]", .kind = K::Ignored},
        {.wire = "x[STX]MESSAGE[LF]2002-05-17 10:20:30[LF]mjones[LF]42[LF]t[ETX]", .kind = K::Ignored},
        {.wire = "[STX]USRLIST[LF]1    jsmith[LF]2    mjones[LF]0    tkline[ETX]", .kind = K::UserList,
         .userList = "1    jsmith[LF]2    mjones[LF]0    tkline"},
        {.wire = "[STX]USRLIST[ETX]", .kind = K::UserList},
        {.wire = "[STX]USRLIST[LF]ERROR[ETX]", .kind = K::UserList, .userList = "ERROR"},
        {.wire = "[STX]No such user[LF]ERROR[ETX]", .kind = K::Error, .errorText = "No such user"},
        {.wire = "[STX][LF]ERROR[ETX]", .kind = K::Error},
        {.wire = "[STX]Disk full[LF]ERROR[LF][ETX]", .kind = K::Ignored},
        {.wire = "[STX]Disk full[LF]error[ETX]", .kind = K::Ignored},
        {.wire = "[STX]Disk full[LF]ERROR[LF]more[ETX]", .kind = K::Ignored},
        {.wire = "[STX]ERROR[ETX]", .kind = K::Ignored},
        {.wire = "[STX]OK[LF]ADMIN[ETX]", .kind = K::Ignored},
        {.wire = "[STX][ETX]", .kind = K::Ignored},
        {.wire = "[ETX]", .kind = K::Ignored},
    };
    for (const ServerFrameCase& c : cases) {
        // Has to outlive frame, whose fields are views into it.
        const std::string body = FrameBody(c.wire);
        const wire::ServerFrame frame = wire::ParseServerFrame(body);
        EXPECT_EQ(frame.kind, c.kind) << c.wire;
        EXPECT_EQ(frame.sender, Bytes(c.sender)) << c.wire;
        EXPECT_EQ(frame.messageId, c.id) << c.wire;
        EXPECT_EQ(frame.text, Bytes(c.text)) << c.wire;
        EXPECT_EQ(frame.userList, Bytes(c.userList)) << c.wire;
        EXPECT_EQ(frame.errorText, Bytes(c.errorText)) << c.wire;
        EXPECT_EQ(frame.received.valid, c.validTime) << c.wire;
    }
}

TEST(ParseServerFrame, ViewsPointIntoTheFrame)
{
    const std::string body = FrameBody("[STX]MESSAGE[LF]2002-05-17 10:20:30[LF]mjones[LF]42[LF]hi[ETX]");
    const wire::ServerFrame frame = wire::ParseServerFrame(body);
    // Both ends of the view must lie within body's buffer. A copy held elsewhere would fail, and
    // so would a view running past the end.
    const auto inside = [&](std::string_view view) {
        return view.data() >= body.data() && view.data() + view.size() <= body.data() + body.size();
    };
    EXPECT_TRUE(inside(frame.sender));
    EXPECT_TRUE(inside(frame.text));
}

// The id goes out as plain -3, without the padding a delete request uses. The ETX in the text
// becomes a question mark, so the text read back differs from the one given in that byte alone,
// while the sender's trailing blanks survive.
TEST(BuildMessageFrame, ReadsBackThroughTheClientParser)
{
    const wire::Timestamp time = wire::MakeTimestamp(2002, 5, 17, 10, 20, 30);
    const std::string frame = wire::BuildMessageFrame(time, "mjones  ", -3, Bytes("a[CR][LF]b[ETX]c"));
    EXPECT_EQ(frame, Bytes("[STX]MESSAGE[LF]2002-05-17 10:20:30[LF]mjones  [LF]-3[LF]a[CR][LF]b?c[ETX]"));
    const wire::ServerFrame parsed = wire::ParseServerFrame(std::string_view(frame).substr(0, frame.size() - 1));
    EXPECT_EQ(parsed.kind, wire::ServerFrame::Kind::Message);
    EXPECT_EQ(wire::FormatTimestamp(parsed.received), "2002-05-17 10:20:30");
    EXPECT_EQ(parsed.sender, "mjones  ");
    EXPECT_EQ(parsed.messageId, -3);
    EXPECT_EQ(parsed.text, Bytes("a[CR][LF]b?c"));
}

// Each entry is the status digit, four blanks and the name, so names start at offset 5. LFs stand
// before entries and none follows the last, which would otherwise leave an empty line for the
// reader.
TEST(BuildUserListFrame, MatchesTheClientsReading)
{
    const wire::UserEntry users[] = {{"jsmith", 1}, {"mjones", 2}, {"tkline", 0}};
    EXPECT_EQ(wire::BuildUserListFrame(users, 3),
              Bytes("[STX]USRLIST[LF]1    jsmith[LF]2    mjones[LF]0    tkline[ETX]"));
    // A null pointer is accepted with a count of 0, and the keyword then has no LF after it.
    EXPECT_EQ(wire::BuildUserListFrame(nullptr, 0), Bytes("[STX]USRLIST[ETX]"));
}

// The size functions must change together with the builders. MessageFrameSize takes no time
// because a stamp has a fixed width, 19 characters for a four-digit year.
TEST(FrameSize, AgreesWithTheBuiltFrame)
{
    const wire::Timestamp time = wire::MakeTimestamp(2002, 5, 17, 10, 20, 30);
    // The ids differ in printed length: 1, 2, 10 and 11 characters. The lowest is written as a
    // subtraction because 2147483648 does not fit an int before the minus applies. An ETX in the
    // text is replaced one for one, so the size stays the same.
    const struct {
        const char* sender;
        std::int32_t id;
        const char* text;
    } messages[] = {
        {"a", 1, ""}, {"mjones  ", -3, "a[CR][LF]b[ETX]c"}, {"x", 2147483647, "text"}, {"y", -2147483647 - 1, "z"},
    };
    for (const auto& m : messages) {
        EXPECT_EQ(wire::MessageFrameSize(Bytes(m.sender), m.id, Bytes(m.text)),
                  wire::BuildMessageFrame(time, Bytes(m.sender), m.id, Bytes(m.text)).size())
            << m.sender << ' ' << m.id;
    }
    // The last entry has a null, empty name and must still count its status, blanks and separator.
    const wire::UserEntry users[] = {{"jsmith", 1}, {"mj[ETX]", 2}, {std::string_view(), 0}};
    // Sizes are compared for every prefix of the list, so the empty list, a single entry and the
    // separators between entries each get checked.
    for (std::size_t count = 0; count <= 3; ++count) {
        EXPECT_EQ(wire::UserListFrameSize(users, count), wire::BuildUserListFrame(users, count).size()) << count;
    }
}

TEST(UserList, StatusAndNameOfALine)
{
    // Statuses 0 and 1 stand as they are, and other numbers, negative ones included, become 2. The
    // name starts at offset 5 whatever comes before it, so "12345name" gives "name". A shorter
    // line has an empty name, and an empty line has status 0. Blanks at the end of a name are
    // kept.
    const struct {
        const char* line;
        int status;
        const char* name;
    } cases[] = {
        {"1    jsmith", 1, "jsmith"},
        {"0    tkline", 0, "tkline"},
        {"2    mjones", 2, "mjones"},
        {"7    many", 2, "many"},
        {"-1   odd", 2, "odd"},
        {"12345name", 2, "name"},
        {"1    two words ", 1, "two words "},
        {"1    ", 1, ""},
        {"1", 1, ""},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire::UserListStatus(c.line), c.status) << c.line;
        EXPECT_EQ(wire::UserListName(c.line), c.name) << c.line;
    }
}

TEST(BuildErrorFrame, KeepsTheFrameAnError)
{
    // An LF left in the text would break the form the parser looks for: after "two" the rest would
    // be "lines[LF]ERROR" instead of ERROR, and the frame would be ignored. It becomes a blank,
    // while an ETX becomes a question mark. Empty text still makes a valid error.
    const struct {
        const char* text;
        const char* wire;
        const char* shown;
    } cases[] = {
        {"No such user", "[STX]No such user[LF]ERROR[ETX]", "No such user"},
        {"", "[STX][LF]ERROR[ETX]", ""},
        {"two[LF]lines", "[STX]two lines[LF]ERROR[ETX]", "two lines"},
        {"a[ETX]b", "[STX]a?b[LF]ERROR[ETX]", "a?b"},
    };
    for (const auto& c : cases) {
        const std::string frame = wire::BuildErrorFrame(Bytes(c.text));
        EXPECT_EQ(frame, Bytes(c.wire)) << c.text;
        const wire::ServerFrame parsed = wire::ParseServerFrame(std::string_view(frame).substr(0, frame.size() - 1));
        EXPECT_EQ(parsed.kind, wire::ServerFrame::Kind::Error) << c.text;
        // Compared with the cleaned text, since the replaced bytes cannot be recovered on the
        // reading side.
        EXPECT_EQ(parsed.errorText, Bytes(c.shown)) << c.text;
    }
}

}  // namespace

// The Memotak wire protocol: building and taking apart frames.
//
// Everything here works on byte strings; nothing touches a socket or the
// platform, so the same file is compiled into the Windows client and into the
// Linux message server. The parsers only slice the caller's frame into
// string_views and never allocate, because the client runs them on every
// received frame inside its receive handler.
#include "Protocol.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>

namespace wire {

namespace {

constexpr std::string_view connectKeyword = "CONNECT";
constexpr std::string_view messageKeyword = "MESSAGE";
constexpr std::string_view userListKeyword = "USRLIST";
constexpr std::string_view deleteMessageKeyword = "DELMESS";
constexpr std::string_view errorKeyword = "ERROR";
constexpr std::string_view signOnKeyword = "SIGNON";

// The white space that C's isspace() accepts in the "C" locale. Spelled out
// so that the result does not depend on the process locale and so that bytes
// above 0x7F (plain char is signed here) cannot reach isspace() as negatives.
constexpr bool IsCSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The first LF in `text`, or npos. The lines of a frame's head (keyword,
// time stamp, sender, id) are a few bytes each, and a library call per line
// costs more than the search: the first bytes are looked at eight at a time
// in a plain 64-bit word, and only a longer line goes on to the library.
std::size_t FindLf(std::string_view text)
{
    std::size_t at = 0;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101u;
        constexpr std::uint64_t highs = 0x8080808080808080u;
        for (; at < 32 && text.size() - at >= 8; at += 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + at, sizeof word);
            word ^= ones * static_cast<unsigned char>(LF);  // an LF byte becomes 0
            // The lowest marked byte is the first zero byte; only bytes above
            // a zero can be marked falsely, through its borrow.
            const std::uint64_t zeros = (word - ones) & ~word & highs;
            if (zeros != 0) return at + static_cast<std::size_t>(std::countr_zero(zeros)) / 8;
        }
    }
    return text.find(LF, at);
}

// The digit's value, or a number outside 0..9 for any other byte.
constexpr unsigned DigitValue(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; }

// PopLine's rule, here so that the parsers below have it inlined.
inline bool TakeLine(std::string_view& source, std::string_view& line)
{
    if (source.empty()) return false;
    // Only one byte: a frame's STX goes with its first line, and a CR that
    // follows a separator LF goes with the line behind it. Anything further
    // belongs to the line.
    if (source.front() == STX || source.front() == CR) source.remove_prefix(1);
    const std::size_t lf = FindLf(source);
    if (lf != std::string_view::npos) {
        line = source.substr(0, lf);
        source.remove_prefix(lf + 1);
        return true;
    }
    if (source.empty()) return false;
    line = source;
    source = {};
    return true;
}

// "YYYY-MM-DD hh:mm:ss" as FormatTimestamp writes it: the form every server
// sends. Reads its six numbers in one pass when `text` holds exactly that
// form in its first 19 bytes; false for anything else.
constexpr std::size_t stampLength = 19;
inline bool ReadFixedForm(const char* text, int (&numbers)[6])
{
    constexpr char stampForm[] = "0000-00-00 00:00:00";
    static_assert(sizeof stampForm - 1 == stampLength);
    bool other = false;  // a byte that breaks the form
    const auto number = [text, &other](std::size_t position, std::size_t digits) {
        unsigned value = 0;
        for (std::size_t i = position; i < position + digits; ++i) {
            const unsigned digit = DigitValue(text[i]);
            other |= digit > 9;
            value = value * 10 + digit;
        }
        return static_cast<int>(value);
    };
    numbers[0] = number(0, 4);
    for (std::size_t i = 1; i < 6; ++i) {
        other |= text[3 * i + 1] != stampForm[3 * i + 1];
        numbers[i] = number(3 * i + 2, 2);
    }
    return !other;
}

// MakeTimestamp's result, built where it is used: a Timestamp returned from
// another file is written to memory and read straight back, which stalls.
inline Timestamp StampOf(const int (&numbers)[6])
{
    return IsValidDateTime(numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5])
               ? Timestamp{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5], true}
               : Timestamp{};
}

}  // namespace

void AppendField(std::string& out, std::string_view field)
{
    const std::size_t from = out.size();
    out.append(field);
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), ETX, '?');
}

// ---------------------------------------------------------------------------
// Lines and numbers

bool PopLine(std::string_view& source, std::string_view& line) { return TakeLine(source, line); }

bool PopLine(std::string& source, std::string& line)
{
    std::string_view rest = source;
    std::string_view taken;
    if (!PopLine(rest, taken)) {
        source.clear();  // a lone STX or CR has been consumed
        return false;
    }
    line.assign(taken);
    // `rest` is a suffix of `source`; erase the front instead of copying it,
    // since assigning a view into the same string would alias.
    source.erase(0, source.size() - rest.size());
    return true;
}

std::int32_t ReadDecimal(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && IsCSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate in 64 bits and stop growing once past the 32-bit range, so
    // that any number of digits is read without overflow.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t value = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        if (value <= limit) value = value * 10 + (text[i] - '0');
    }
    if (negative) value = -value;
    value = std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(value);
}

// ---------------------------------------------------------------------------
// Time stamps

Timestamp ReadTimestamp(std::string_view line)
{
    // In the fixed form, atoi at each position reads exactly that number's
    // digits, so the digits can be added up in one pass instead of by six
    // calls that each look for the number's end.
    if (line.size() >= stampLength && (line.size() == stampLength || !IsDigit(line[stampLength]))) {
        int numbers[6];
        if (ReadFixedForm(line.data(), numbers)) return StampOf(numbers);
    }
    // Each number is read from its own position on to the end of the line,
    // like atoi on the rest of the line: a digit standing where a separator
    // belongs is read on into the number before it.
    const auto field = [line](std::size_t position) {
        return position < line.size() ? ReadDecimal(line.substr(position)) : 0;
    };
    return MakeTimestamp(field(0), field(5), field(8), field(11), field(14), field(17));
}

std::string FormatMessageId(std::int32_t id)
{
    // "%-010ld": the zero flag has no effect beside '-', so the number is
    // padded with blanks on the right to ten characters and never cut.
    std::string text = std::to_string(id);
    if (text.size() < 10) text.resize(10, ' ');
    return text;
}

// ---------------------------------------------------------------------------
// Client to server

std::string BuildRequest(RequestKind kind, std::string_view userName, std::string_view computerName,
                         std::string_view first, std::string_view second)
{
    std::string frame;
    frame.reserve(16 + userName.size() + computerName.size() + first.size() + second.size());
    frame.push_back(STX);
    switch (kind) {
    case RequestKind::Connect:
        // "%c%s\n%s\n%s\n%04d%c" with the number 0: the last line reads 0000
        // and the ETX follows it without an LF.
        frame.append(connectKeyword);
        frame.push_back(LF);
        AppendField(frame, userName);
        frame.push_back(LF);
        AppendField(frame, computerName);
        frame.push_back(LF);
        frame.append("0000");
        break;
    case RequestKind::Message:
        // "%c%s\n%s\n%s\n%s%c": the text runs up to the ETX.
        frame.append(messageKeyword);
        frame.push_back(LF);
        AppendField(frame, userName);
        frame.push_back(LF);
        AppendField(frame, first);
        frame.push_back(LF);
        AppendField(frame, second);
        break;
    case RequestKind::UserList:
        // "%c%s\n%c": the LF before the ETX belongs to the frame.
        frame.append(userListKeyword);
        frame.push_back(LF);
        break;
    case RequestKind::DeleteMessage:
        // "%c%s\n%s\n%c" with the id text the caller made.
        frame.append(deleteMessageKeyword);
        frame.push_back(LF);
        AppendField(frame, first);
        frame.push_back(LF);
        break;
    default:
        return {};
    }
    frame.push_back(ETX);
    return frame;
}

ClientFrame ParseClientFrame(std::string_view frame)
{
    // The server reads requests by the same line rule as the client reads
    // its frames, so both sides agree on where a field starts and ends.
    ClientFrame result;
    std::string_view source = frame;
    std::string_view keyword;
    if (!PopLine(source, keyword)) return result;

    if (keyword == connectKeyword) {
        std::string_view user;
        if (!PopLine(source, user)) return result;
        // The computer's name and the number line only describe the client;
        // a CONNECT without them still names its user.
        std::string_view computer;
        if (PopLine(source, computer)) result.computerName = computer;
        result.userName = user;
        result.kind = ClientFrame::Kind::Connect;
    } else if (keyword == messageKeyword) {
        std::string_view sender;
        std::string_view recipient;
        if (!PopLine(source, sender) || !PopLine(source, recipient)) return result;
        result.userName = sender;
        result.recipient = recipient;
        result.text = source;  // unchanged: CR LF line breaks, possibly empty
        result.kind = ClientFrame::Kind::Message;
    } else if (keyword == userListKeyword) {
        result.kind = ClientFrame::Kind::UserList;
    } else if (keyword == deleteMessageKeyword) {
        std::string_view id;
        if (!PopLine(source, id)) return result;
        result.messageId = ReadDecimal(id);  // the blanks of "%-010ld" end the number
        result.kind = ClientFrame::Kind::DeleteMessage;
    } else if (keyword == signOnKeyword) {
        result.kind = ClientFrame::Kind::SignOn;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Server to client

std::string BuildMessageFrame(const Timestamp& received, std::string_view sender, std::int32_t id,
                              std::string_view text)
{
    const std::string stamp = FormatTimestamp(received);
    const std::string idText = std::to_string(id);
    std::string frame;
    frame.reserve(messageKeyword.size() + stamp.size() + sender.size() + idText.size() + text.size() + 6);
    frame.push_back(STX);
    frame.append(messageKeyword);
    frame.push_back(LF);
    frame.append(stamp);
    frame.push_back(LF);
    AppendField(frame, sender);
    frame.push_back(LF);
    frame.append(idText);
    frame.push_back(LF);
    AppendField(frame, text);
    frame.push_back(ETX);
    return frame;
}

std::size_t MessageFrameSize(std::string_view sender, std::int32_t id, std::string_view text)
{
    // STX "MESSAGE" LF stamp LF sender LF id LF text ETX; a field keeps its
    // length, its ETX bytes being sent as '?'.
    constexpr std::size_t stampLength = 19;
    return 1 + messageKeyword.size() + 1 + stampLength + 1 + sender.size() + 1 + std::to_string(id).size() + 1 +
           text.size() + 1;
}

std::size_t UserListLineSize(std::string_view name)
{
    // LF, the status in five characters, the name.
    return 1 + 5 + name.size();
}

std::size_t UserListFrameSize(const UserEntry* users, std::size_t count)
{
    std::size_t size = 1 + userListKeyword.size() + 1;
    for (std::size_t i = 0; i < count; ++i) size += UserListLineSize(users[i].name);
    return size;
}

std::string BuildUserListFrame(const UserEntry* users, std::size_t count)
{
    std::string frame;
    frame.push_back(STX);
    frame.append(userListKeyword);
    for (std::size_t i = 0; i < count; ++i) {
        // The reader takes the name from the sixth character on, so the
        // status must fill exactly five.
        char status[16];
        std::snprintf(status, sizeof status, "%-5d", users[i].status);
        frame.push_back(LF);
        frame.append(status, 5);
        AppendField(frame, users[i].name);
    }
    frame.push_back(ETX);
    return frame;
}

std::string BuildErrorFrame(std::string_view errorText)
{
    std::string frame;
    frame.reserve(errorText.size() + 8);
    frame.push_back(STX);
    const std::size_t from = frame.size();
    AppendField(frame, errorText);
    // The text is the first line and "ERROR" must be all that follows it;
    // a line break inside the text would make the client ignore the frame.
    std::replace(frame.begin() + static_cast<std::ptrdiff_t>(from), frame.end(), LF, ' ');
    frame.push_back(LF);
    frame.append(errorKeyword);
    frame.push_back(ETX);
    return frame;
}

namespace {

// Every parsed frame is made here, with each member given. This runs on
// every received frame, and a result that is first cleared as a whole and
// then filled in makes the compiler emit a block clear (a `rep stos` on x86)
// that costs as much as reading the frame's head.
ServerFrame MakeServerFrame(ServerFrame::Kind kind, const Timestamp& received, std::string_view sender,
                            std::int32_t messageId, std::string_view text, std::string_view userList,
                            std::string_view errorText)
{
    return ServerFrame{kind, received, sender, messageId, text, userList, errorText};
}

ServerFrame IgnoredFrame() { return MakeServerFrame(ServerFrame::Kind::Ignored, {}, {}, 0, {}, {}, {}); }

}  // namespace

ServerFrame ParseServerFrame(std::string_view frame)
{
    // Most frames are messages with the head every server writes: STX,
    // MESSAGE, LF, the time stamp in its fixed form, LF. Such a head is read
    // at its fixed places, exactly as the line rule below would read it.
    constexpr std::string_view messageHead = "\x02MESSAGE\n";
    constexpr std::size_t stampAt = messageHead.size();
    int numbers[6];
    if (frame.size() > stampAt + stampLength && frame.substr(0, stampAt) == messageHead &&
        frame[stampAt + stampLength] == LF && ReadFixedForm(frame.data() + stampAt, numbers)) {
        std::string_view source = frame.substr(stampAt + stampLength + 1);
        std::string_view sender;
        std::string_view id;
        if (!TakeLine(source, sender) || !TakeLine(source, id)) return IgnoredFrame();
        const std::int32_t messageId = ReadDecimal(id);
        return ServerFrame{ServerFrame::Kind::Message, StampOf(numbers), sender, messageId, source, {}, {}};
    }

    std::string_view source = frame;
    std::string_view first;
    if (!TakeLine(source, first)) return IgnoredFrame();

    // The keywords are tested in this order, so an error text that reads
    // MESSAGE or USRLIST turns the frame into that kind.
    if (first == messageKeyword) {
        std::string_view stamp;
        std::string_view sender;
        std::string_view id;
        if (!TakeLine(source, stamp)) return IgnoredFrame();
        const Timestamp received = ReadTimestamp(stamp);
        if (!TakeLine(source, sender)) return IgnoredFrame();
        if (!TakeLine(source, id)) return IgnoredFrame();
        return MakeServerFrame(ServerFrame::Kind::Message, received, sender, ReadDecimal(id), source, {}, {});
    }
    if (first == userListKeyword) return MakeServerFrame(ServerFrame::Kind::UserList, {}, {}, 0, {}, source, {});
    if (source == errorKeyword) return MakeServerFrame(ServerFrame::Kind::Error, {}, {}, 0, {}, {}, first);
    if (first == signOnKeyword) return MakeServerFrame(ServerFrame::Kind::SignOn, {}, {}, 0, {}, {}, {});
    return IgnoredFrame();
}

int UserListStatus(std::string_view line)
{
    const std::int32_t status = ReadDecimal(line);
    return status >= 0 && status <= 2 ? status : 2;
}

std::string_view UserListName(std::string_view line)
{
    return line.size() > 5 ? line.substr(5) : std::string_view{};
}

}  // namespace wire

// The Memotak wire protocol: frames of text lines between STX and ETX.
//
// Plain C++ without windows.h, so that the client, the message server, the
// native unit tests and the benchmarks all share one implementation.
// Parsing works on string_views into the caller's buffer and allocates nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Timestamp.h"

namespace wire {

inline constexpr char STX = 0x02;
inline constexpr char ETX = 0x03;
inline constexpr char LF = 0x0A;
inline constexpr char CR = 0x0D;

// Appends a field to a frame under construction. A field can never hold an
// ETX on the wire: the receiver would end the frame there and take the rest
// for the start of the next one. Sending '?' keeps the frame whole and makes
// the damage visible to the reader.
void AppendField(std::string& out, std::string_view field);

// Takes the first line off `source`. One leading STX or CR is dropped first;
// the line ends before the first LF (a CR in front of that LF stays in the
// line). Returns false, leaving `line` untouched, when nothing is left.
bool PopLine(std::string_view& source, std::string_view& line);
bool PopLine(std::string& source, std::string& line);

// Reads a decimal number the way C's atoi/atol do: leading white space, an
// optional sign, then digits up to the first non-digit; no digits gives 0.
// Values beyond the 32-bit range saturate at its limits.
std::int32_t ReadDecimal(std::string_view text);

// The time stamp type is shared with the class library's date type.
using base::Timestamp;
using base::IsLeapYear;
using base::DaysInMonth;
using base::IsValidDateTime;
using base::MakeTimestamp;
using base::FormatTimestamp;

// Reads "YYYY-MM-DD hh:mm:ss": six numbers at the fixed positions 0, 5, 8,
// 11, 14 and 17, each read like atoi; a position at or past the end reads 0.
Timestamp ReadTimestamp(std::string_view line);

// A message id as DELMESS carries it: "%-010ld", i.e. the decimal number
// left-justified in ten characters, padded with blanks, never cut.
std::string FormatMessageId(std::int32_t id);

// ---------------------------------------------------------------------------
// Client to server

enum class RequestKind : int { Connect = 0, Message = 1, UserList = 2, DeleteMessage = 3 };

// Builds one request frame, STX through ETX. `first` and `second` mean, by
// kind: MESSAGE recipient and text; DELMESS the id text; unused otherwise.
// An ETX inside a field would end the frame early at the server, so every
// ETX byte in a field is sent as '?'.
std::string BuildRequest(RequestKind kind, std::string_view userName, std::string_view computerName,
                         std::string_view first = {}, std::string_view second = {});

// A request frame as the server reads it (the bytes before the ETX).
struct ClientFrame {
    // SignOn: a SIGNON frame, read by ParseSignOnFrame (SignOn.h).
    enum class Kind { Ignored, Connect, Message, UserList, DeleteMessage, SignOn };
    Kind kind = Kind::Ignored;
    std::string_view userName;      // CONNECT, MESSAGE: the sender's log-on name
    std::string_view computerName;  // CONNECT
    std::string_view recipient;     // MESSAGE
    std::string_view text;          // MESSAGE: everything after the recipient's line
    std::int32_t messageId = 0;     // DELMESS
};
ClientFrame ParseClientFrame(std::string_view frame);

// ---------------------------------------------------------------------------
// Server to client

// "MESSAGE", the time stamp, the sender, the id, then the text up to the ETX.
std::string BuildMessageFrame(const Timestamp& received, std::string_view sender, std::int32_t id,
                              std::string_view text);
// The length of that frame, STX through ETX, without building it.
std::size_t MessageFrameSize(std::string_view sender, std::int32_t id, std::string_view text);

struct UserEntry {
    std::string_view name;
    int status = 0;  // 0 no session, 1 one computer, 2 two or more
};
// "USRLIST", then one line per user: the status left-justified in five
// characters, then the name; no LF after the last line.
std::string BuildUserListFrame(const UserEntry* users, std::size_t count);
// What one user adds to that frame, and the frame's length, STX through ETX.
std::size_t UserListLineSize(std::string_view name);
std::size_t UserListFrameSize(const UserEntry* users, std::size_t count);
// The error text on line 1, "ERROR" on line 2, directly followed by ETX.
std::string BuildErrorFrame(std::string_view errorText);

// A server frame as the client interprets it (the bytes before the ETX).
struct ServerFrame {
    // SignOn: a SIGNON frame, read by ParseSignOnFrame (SignOn.h).
    enum class Kind { Ignored, Message, UserList, Error, SignOn };
    Kind kind = Kind::Ignored;
    Timestamp received;         // MESSAGE
    std::string_view sender;    // MESSAGE, unchanged (trailing blanks kept)
    std::int32_t messageId = 0; // MESSAGE
    std::string_view text;      // MESSAGE: the rest of the frame
    std::string_view userList;  // USRLIST: the rest of the frame
    std::string_view errorText; // ERROR: the first line
};
ServerFrame ParseServerFrame(std::string_view frame);

// The status number of one user-list line (read like atoi from its start,
// anything outside 0..2 counts as 2) and its name (from the sixth character).
int UserListStatus(std::string_view line);
std::string_view UserListName(std::string_view line);

}  // namespace wire

// The admin commands and their requests and answers as they travel on the
// admin socket: frames in the clients' own framing, so one reader serves
// both. One table names every command: its word on the command line, the
// keyword of its request, the fields the request carries, its line in the
// overview, and the handler that carries it out in the server. The command
// line, the request's bytes, the server's parser and what the server does
// are all driven from it: a new command is a new row.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace memotak {

class AdminCall;
// Carries out a parsed request and answers it, now or later.
using AdminHandler = void (*)(AdminCall& call);

enum class AdminVerb {
    Send, SendToGroup, SendToEveryone, Error, Kick, Users, AddUser, RemoveUser, ResetUser,
    Groups, AddGroup, RemoveGroup, GroupMembers, Stats, Purge, Backup,
};

// The values a request may carry, each with its own form on the command line.
enum class AdminField {
    From,  // --from NAME: the sender shown
    To,    // --to USER
    Text,  // the words after the options, joined by spaces (--escapes decodes)
    Name,  // the value of the command's selecting option (users --add NAME, send --to-group NAME),
           // or the NAME after its sub-command (group add NAME)
    Days,  // --days N
    File,  // a path, made absolute by the command
    Members,  // --add U... and --remove U...: one line each, "+U" or "-U"
};
inline constexpr std::size_t adminFieldCount = 7;

struct AdminCommand {
    AdminVerb verb;
    std::string_view command;   // the word on the command line
    // What picks this request among the command's: an option ("--add"; a
    // flag when the request carries no Name), or a sub-command word
    // ("list"); empty: none.
    std::string_view selector;
    std::string_view keyword;   // the request frame's first line
    std::span<const AdminField> fields;  // in order; the last one runs to the end of the frame
    std::string_view summary;   // the overview's line; for a selecting option or sub-command, its help
    std::chrono::seconds patience;  // how long the command waits for the answer
    AdminHandler handle;        // what the server does with the request
};

std::span<const AdminCommand> AdminCommands();

// The values of a request, by field.
using AdminValues = std::array<std::string_view, adminFieldCount>;
inline std::string_view& At(AdminValues& values, AdminField field) { return values[static_cast<std::size_t>(field)]; }
inline std::string_view At(const AdminValues& values, AdminField field)
{
    return values[static_cast<std::size_t>(field)];
}

std::string BuildAdminRequest(const AdminCommand& command, const AdminValues& values);

struct AdminRequest {
    const AdminCommand* command = nullptr;  // null: not a request this server knows
    AdminValues values;                     // views into the frame
    int days = 0;                           // Days, read
};
AdminRequest ParseAdminRequest(std::string_view frame);

// "OK", then the body (possibly empty, possibly several lines).
std::string BuildAdminAnswer(std::string_view body);
// True for an OK answer; `body` receives its body.
bool ParseAdminAnswer(std::string_view frame, std::string_view& body);

// Turns the escapes a shell cannot easily type into bytes: \n a line break as
// the client writes it (CR LF), \r, \t, \\ and \xHH. Anything else after a
// backslash is kept as typed.
std::string DecodeEscapes(std::string_view text);

}  // namespace memotak

// The admin requests and answers as they travel on the admin socket: frames
// in the clients' own framing, so one reader serves both. A request's first
// line names it; an answer is "OK" and a body, or the protocol's error frame.
#pragma once

#include <string>
#include <string_view>

namespace memotak {

struct AdminRequest {
    enum class Kind { Invalid, Send, Error, Kick, Users, AddUser, RemoveUser, Stats, Purge };
    Kind kind = Kind::Invalid;
    std::string_view from;  // Send
    std::string_view to;    // Send, Error, Kick; AddUser, RemoveUser: the user
    std::string_view text;  // Send, Error
    int days = 0;           // Purge: deleted at least this many days ago
};

std::string BuildAdminSend(std::string_view from, std::string_view to, std::string_view text);
std::string BuildAdminError(std::string_view to, std::string_view text);
std::string BuildAdminKick(std::string_view to);
std::string BuildAdminUsers();
std::string BuildAdminAddUser(std::string_view name);
std::string BuildAdminRemoveUser(std::string_view name);
std::string BuildAdminStats();
std::string BuildAdminPurge(int days);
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

#include "AdminProtocol.h"

#include <algorithm>

#include "Protocol.h"

namespace memotak {

namespace {

using F = AdminField;
using V = AdminVerb;
using namespace std::chrono_literals;

constexpr std::string_view ok = "OK";

constexpr AdminField sendFields[] = {F::From, F::To, F::Text};
constexpr AdminField errorFields[] = {F::To, F::Text};
constexpr AdminField toFields[] = {F::To};
constexpr AdminField nameFields[] = {F::Name};
constexpr AdminField daysFields[] = {F::Days};
constexpr AdminField fileFields[] = {F::File};
constexpr AdminField groupSendFields[] = {F::From, F::Name, F::Text};
constexpr AdminField everyoneSendFields[] = {F::From, F::Text};
constexpr AdminField memberFields[] = {F::Name, F::Members};

constexpr AdminCommand commands[] = {
    {V::Send, "send", "", "ADMSEND", sendFields,
     "store a message for a user (--to), a group (--to-group NAME) or everyone (--to-everyone) and deliver it", 5s},
    {V::SendToGroup, "send", "--to-group", "ADMSENDGROUP", groupSendFields, "the group: stored for each member", 5s},
    {V::SendToEveryone, "send", "--to-everyone", "ADMSENDALL", everyoneSendFields, "stored for every user", 5s},
    {V::Error, "error", "", "ADMERROR", errorFields, "show an error box to every session of a user", 5s},
    {V::Kick, "kick", "", "ADMKICK", toFields, "close every session of a user", 5s},
    {V::Users, "users", "", "ADMUSERS", {},
     "list the user directory; users --add NAME makes a user, users --remove NAME removes one and its messages", 5s},
    {V::AddUser, "users", "--add", "ADMADDUSER", nameFields, "make this user", 5s},
    {V::RemoveUser, "users", "--remove", "ADMRMUSER", nameFields, "remove this user and the messages stored for it", 5s},
    {V::Groups, "group", "list", "ADMGROUPS", {},
     "list the groups; group add NAME, group remove NAME, group members NAME [--add USER...] [--remove USER...]", 5s},
    {V::AddGroup, "group", "add", "ADMADDGROUP", nameFields, "make a group", 5s},
    {V::RemoveGroup, "group", "remove", "ADMRMGROUP", nameFields, "remove a group", 5s},
    {V::GroupMembers, "group", "members", "ADMMEMBERS", memberFields,
     "show a group's members, or change them with --add and --remove", 5s},
    {V::Stats, "stats", "", "ADMSTATS", {}, "the server's counters", 5s},
    {V::Purge, "purge", "", "ADMPURGE", daysFields,
     "remove messages deleted at least --days days ago, and expired self-made users", 5s},
    // A copy of a big database takes its time; the server serves on meanwhile.
    {V::Backup, "backup", "", "ADMBACKUP", fileFields, "copy the database into a new FILE while serving", 30min},
};

bool IsNumber(std::string_view text)
{
    return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::span<const AdminCommand> AdminCommands() { return commands; }

std::string BuildAdminRequest(const AdminCommand& command, const AdminValues& values)
{
    std::string frame(1, wire::STX);
    frame.append(command.keyword);
    for (const AdminField field : command.fields) {
        frame.push_back(wire::LF);
        wire::AppendField(frame, At(values, field));
    }
    frame.push_back(wire::ETX);
    return frame;
}

AdminRequest ParseAdminRequest(std::string_view frame)
{
    AdminRequest request;
    std::string_view source = frame;
    std::string_view keyword;
    if (!wire::PopLine(source, keyword)) return request;
    for (const AdminCommand& command : commands) {
        if (command.keyword != keyword) continue;
        for (std::size_t i = 0; i < command.fields.size(); ++i) {
            std::string_view& value = At(request.values, command.fields[i]);
            // The last field runs to the end of the frame, like a MESSAGE's text.
            if (i + 1 == command.fields.size()) {
                value = source;
            } else if (!wire::PopLine(source, value)) {
                return request;
            }
        }
        const std::string_view days = At(request.values, F::Days);
        if (std::find(command.fields.begin(), command.fields.end(), F::Days) != command.fields.end()) {
            if (!IsNumber(days)) return request;
            request.days = wire::ReadDecimal(days);
        }
        request.command = &command;
        return request;
    }
    return request;
}

std::string BuildAdminAnswer(std::string_view body)
{
    std::string frame(1, wire::STX);
    frame.append(ok);
    frame.push_back(wire::LF);
    wire::AppendField(frame, body);
    frame.push_back(wire::ETX);
    return frame;
}

bool ParseAdminAnswer(std::string_view frame, std::string_view& body)
{
    std::string_view source = frame;
    std::string_view first;
    if (!wire::PopLine(source, first) || first != ok) return false;
    body = source;
    return true;
}

std::string DecodeEscapes(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        const char next = text[i + 1];
        if (next == 'n') {
            out.append("\r\n");
        } else if (next == 'r') {
            out.push_back('\r');
        } else if (next == 't') {
            out.push_back('\t');
        } else if (next == '\\') {
            out.push_back('\\');
        } else if (next == 'x' && i + 3 < text.size() && HexValue(text[i + 2]) >= 0 &&
                   HexValue(text[i + 3]) >= 0) {
            out.push_back(static_cast<char>(HexValue(text[i + 2]) * 16 + HexValue(text[i + 3])));
            i += 2;
        } else {
            out.push_back('\\');
            continue;  // the character after the backslash is kept as well
        }
        ++i;
    }
    return out;
}

}  // namespace memotak

/*
 * Builds and parses the frames of the admin socket, driven by one constant table of commands. A
 * request is built from a row and its values, and the parser finds the row again by the keyword on
 * the frame's first line, then cuts the rest into that row's fields in the same order. The parsed
 * values are views, so the frame must outlive them. Small handlers, one for each row, pass these
 * values on to the room. Answers have a simpler form: a line saying OK, then the body.
 */
#include "AdminProtocol.h"

#include <algorithm>

#include "AdminCall.h"
#include "AdminMark.h"
#include "Protocol.h"

namespace memotak {

namespace {

using F = AdminField;
using V = AdminVerb;
using namespace std::chrono_literals;

constexpr std::string_view ok = "OK";

// The order in these lists is the order of the lines on the wire, for the builder and the parser
// alike. Text and Members come last because only the last field may hold line breaks. The rows of
// the table keep spans of these arrays, so they must have static lifetime.
constexpr AdminField sendFields[] = {F::From, F::To, F::Text};
constexpr AdminField errorFields[] = {F::To, F::Text};
constexpr AdminField toFields[] = {F::To};
constexpr AdminField nameFields[] = {F::Name};
constexpr AdminField daysFields[] = {F::Days};
constexpr AdminField fileFields[] = {F::File};
constexpr AdminField groupSendFields[] = {F::From, F::Name, F::Text};
constexpr AdminField everyoneSendFields[] = {F::From, F::Text};
constexpr AdminField memberFields[] = {F::Name, F::Members};

// Handlers of the rows below.
void Send(AdminCall& call)
{
    // The sender is marked as an administrator before the room sees it. The answer comes through
    // the WhenStored() callback, not from this call's return.
    call.room().Post(MarkAsAdministrator(call.Value(F::From)), call.Value(F::To), call.Value(F::Text),
                     call.WhenStored());
}
void SendToGroup(AdminCall& call)
{
    call.room().PostToGroup(MarkAsAdministrator(call.Value(F::From)), call.Value(F::Name), call.Value(F::Text),
                            call.WhenStored());
}
void SendToEveryone(AdminCall& call)
{
    call.room().PostToEveryone(MarkAsAdministrator(call.Value(F::From)), call.Value(F::Text), call.WhenStored());
}
// SendError returns its result directly, so the request is answered at once, unlike the sends
// above.
void Error(AdminCall& call) { call.Answer(call.room().SendError(call.Value(F::To), call.Value(F::Text))); }
void Kick(AdminCall& call) { call.Answer(call.room().Kick(call.Value(F::To))); }
void Users(AdminCall& call) { call.Answer(call.room().UserReport()); }
void AddUser(AdminCall& call) { call.Answer(call.room().AddUser(call.Value(F::Name))); }
void ResetUser(AdminCall& call) { call.Answer(call.room().ResetSignOn(call.Value(F::Name))); }
void RemoveUser(AdminCall& call) { call.Run(call.room().StartRemoveUser(call.Value(F::Name))); }
void Groups(AdminCall& call) { call.Answer(call.room().GroupReport()); }
void AddGroup(AdminCall& call) { call.Answer(call.room().AddGroup(call.Value(F::Name))); }
void RemoveGroup(AdminCall& call) { call.Answer(call.room().RemoveGroup(call.Value(F::Name))); }
void GroupMembers(AdminCall& call)
{
    call.Answer(call.room().ChangeMembers(call.Value(F::Name), call.Value(F::Members)));
}
void Stats(AdminCall& call) { call.Answer({{}, call.StatsReport()}); }
// Takes the number that the parser has already checked and read, not the text of the field.
void Purge(AdminCall& call) { call.Run(call.room().StartPurge(call.request().days)); }
void Backup(AdminCall& call) { call.Backup(call.Value(F::File)); }

// Keywords must be unique, since the parser stops at the first row that matches. The whole line is
// compared, so ADMSEND does not catch ADMSENDGROUP. Several rows may share a command word, and
// then the selector tells them apart.
constexpr AdminCommand commands[] = {
    {V::Send, "send", "", "ADMSEND", sendFields,
     "store a message for a user (--to), a group (--to-group NAME) or everyone (--to-everyone) and deliver it", 5s,
     Send},
    {V::SendToGroup, "send", "--to-group", "ADMSENDGROUP", groupSendFields, "the group: stored for each member", 5s,
     SendToGroup},
    {V::SendToEveryone, "send", "--to-everyone", "ADMSENDALL", everyoneSendFields, "stored for every user", 5s,
     SendToEveryone},
    {V::Error, "error", "", "ADMERROR", errorFields, "show an error box to every session of a user", 5s, Error},
    {V::Kick, "kick", "", "ADMKICK", toFields, "close every session of a user", 5s, Kick},
    {V::Users, "users", "", "ADMUSERS", {},
     "list the user directory and how each user signs on; users --add NAME makes a user, users --remove NAME "
     "removes one and its messages, users --reset NAME releases its sign-on", 5s,
     Users},
    {V::AddUser, "users", "--add", "ADMADDUSER", nameFields, "make this user", 5s, AddUser},
    {V::RemoveUser, "users", "--remove", "ADMRMUSER", nameFields, "remove this user and the messages stored for it",
     30min, RemoveUser},
    {V::ResetUser, "users", "--reset", "ADMRESETUSER", nameFields,
     "release this user's sign-on: the next computer that signs on with the name binds it", 5s, ResetUser},
    {V::Groups, "group", "list", "ADMGROUPS", {},
     "list the groups; group add NAME, group remove NAME, group members NAME [--add USER...] [--remove USER...]", 5s,
     Groups},
    {V::AddGroup, "group", "add", "ADMADDGROUP", nameFields, "make a group", 5s, AddGroup},
    {V::RemoveGroup, "group", "remove", "ADMRMGROUP", nameFields, "remove a group", 5s, RemoveGroup},
    {V::GroupMembers, "group", "members", "ADMMEMBERS", memberFields,
     "show a group's members, or change them with --add and --remove", 5s, GroupMembers},
    {V::Stats, "stats", "", "ADMSTATS", {}, "the server's counters", 5s, Stats},
    {V::Purge, "purge", "", "ADMPURGE", daysFields,
     "remove messages deleted at least --days days ago, and expired self-made users", 30min, Purge},
    // A copy of a big database takes its time, and so do a purge and a
    // user's removal of a million messages; the server serves on meanwhile.
    {V::Backup, "backup", "", "ADMBACKUP", fileFields, "copy the database into a new FILE while serving", 30min,
     Backup},
};

// Digits only, so a sign or a space is refused, and so is an empty text. Nine digits at most keep
// the value within a 32-bit int: 999999999 fits, while ten digits might not.
bool IsNumber(std::string_view text)
{
    return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Gives -1 for a character that is no hex digit, as 0 is a valid value. For example, 'c' gives 2 +
// 10 = 12.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The span points at the static table, so it and the rows stay valid for the whole run.
std::span<const AdminCommand> AdminCommands() { return commands; }

// A line feed goes before each field and none after the last. Kicking bob gives STX, "ADMKICK",
// LF, "bob", ETX; a command without fields is just its keyword between STX and ETX.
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

// Expects the frame without its STX and ETX, as the keyword is compared from the first byte. On
// failure the returned command is null, though some values may already be filled in, so callers
// must test the command first.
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
                // For "ADMSEND", "ann", "bob", "one", "two" on five lines, From is "ann", To is
                // "bob" and Text is both remaining lines with the break between them.
                value = source;
            } else if (!wire::PopLine(source, value)) {
                // A line is lacking before the last field, so the request is refused as a whole.
                return request;
            }
        }
        const std::string_view days = At(request.values, F::Days);
        // Only commands that carry Days are checked; for the others the value is empty and would
        // fail the test.
        if (std::find(command.fields.begin(), command.fields.end(), F::Days) != command.fields.end()) {
            if (!IsNumber(days)) return request;
            request.days = wire::ReadDecimal(days);
        }
        // Set last, once the fields are complete and valid, because a non-null command is what
        // marks the request as good.
        request.command = &command;
        return request;
    }
    return request;
}

// The line feed after OK is written even for an empty body.
std::string BuildAdminAnswer(std::string_view body)
{
    std::string frame(1, wire::STX);
    frame.append(ok);
    frame.push_back(wire::LF);
    wire::AppendField(frame, body);
    frame.push_back(wire::ETX);
    return frame;
}

// False means that the first line is anything but exactly OK, and `body` is then left as it was.
// On success `body` is a view into `frame`, so it must not outlive it.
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
    // An escape never yields more bytes than it was typed with (\n is two characters and becomes
    // CR LF), so this capacity is enough.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as an ordinary character.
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
            // Both digits must be present and valid to get here. "\x41" gives 4 * 16 + 1 = 65, the
            // letter A.
            out.push_back(static_cast<char>(HexValue(text[i + 2]) * 16 + HexValue(text[i + 3])));
            // Skips two of the four characters; the increment below and the loop's own skip the
            // other two.
            i += 2;
        } else {
            // "\q" stays "\q": only the backslash is written here, and the next turn of the loop
            // handles the q.
            out.push_back('\\');
            continue;  // the character after the backslash is kept as well
        }
        ++i;
    }
    return out;
}

}  // namespace memotak

/*
 * Writes admin requests and answers as frames and reads them back. The Build functions put a
 * keyword and its fields into one frame; ParseAdminRequest splits such a frame by its keyword, and
 * ParseAdminAnswer separates an OK answer from its body. Both parsers hand out views into the
 * frame they were given, so its bytes must outlive the result. DecodeEscapes stands apart and only
 * prepares typed text.
 */
#include "AdminProtocol.h"

#include <initializer_list>

#include "Protocol.h"

namespace memotak {

namespace {

// The keywords serve both the builders and the parser, so a change here alters both directions
// together and breaks peers that still use the old spelling.
constexpr std::string_view send = "ADMSEND";
constexpr std::string_view errorWord = "ADMERROR";
constexpr std::string_view kick = "ADMKICK";
constexpr std::string_view users = "ADMUSERS";
constexpr std::string_view addUser = "ADMADDUSER";
constexpr std::string_view removeUser = "ADMRMUSER";
constexpr std::string_view stats = "ADMSTATS";
constexpr std::string_view purge = "ADMPURGE";
constexpr std::string_view ok = "OK";

// An LF comes before each field, so a request without fields is just STX, keyword, ETX, while a
// purge of 30 days is STX ADMPURGE LF 30 ETX.
std::string BuildFrame(std::string_view keyword, std::initializer_list<std::string_view> fields)
{
    std::string frame(1, wire::STX);
    frame.append(keyword);
    for (const std::string_view field : fields) {
        frame.push_back(wire::LF);
        wire::AppendField(frame, field);
    }
    frame.push_back(wire::ETX);
    return frame;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string BuildAdminSend(std::string_view from, std::string_view to, std::string_view text)
{
    return BuildFrame(send, {from, to, text});
}
std::string BuildAdminError(std::string_view to, std::string_view text) { return BuildFrame(errorWord, {to, text}); }
std::string BuildAdminKick(std::string_view to) { return BuildFrame(kick, {to}); }
std::string BuildAdminUsers() { return BuildFrame(users, {}); }
std::string BuildAdminAddUser(std::string_view name) { return BuildFrame(addUser, {name}); }
std::string BuildAdminRemoveUser(std::string_view name) { return BuildFrame(removeUser, {name}); }
std::string BuildAdminStats() { return BuildFrame(stats, {}); }
// The temporary string lives until BuildFrame has returned, long enough for the view of it in the
// list.
std::string BuildAdminPurge(int days) { return BuildFrame(purge, {std::to_string(days)}); }

AdminRequest ParseAdminRequest(std::string_view frame)
{
    AdminRequest request;
    std::string_view source = frame;
    std::string_view keyword;
    if (!wire::PopLine(source, keyword)) return request;
    using K = AdminRequest::Kind;
    // The last field runs to the end of the frame, like a MESSAGE's text.
    const auto last = [&source](std::string_view& field) {
        field = source;
        return true;
    };
    const auto line = [&source](std::string_view& field) { return wire::PopLine(source, field); };
    std::string_view days;
    // Fields are taken in the order the builder wrote them, and the kind is set only once they
    // have been read. If one is missing, the branches below fail on the keyword and the request
    // stays Invalid.
    if (keyword == send && line(request.from) && line(request.to) && last(request.text)) {
        request.kind = K::Send;
    } else if (keyword == errorWord && line(request.to) && last(request.text)) {
        request.kind = K::Error;
    } else if (keyword == kick && last(request.to)) {
        request.kind = K::Kick;
    } else if (keyword == addUser && last(request.to)) {
        request.kind = K::AddUser;
    } else if (keyword == removeUser && last(request.to)) {
        request.kind = K::RemoveUser;
    } else if (keyword == users) {
        request.kind = K::Users;
    } else if (keyword == stats) {
        request.kind = K::Stats;
    } else if (keyword == purge && last(days)) {
        // A negative result makes the request Invalid; 0 days is accepted.
        request.days = wire::ReadDecimal(days);
        request.kind = request.days >= 0 ? K::Purge : K::Invalid;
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
    // No escape grows when decoded (\n is two characters and becomes two bytes), so this room is
    // enough for the whole result.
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
            // \xe9 gives 14 * 16 + 9 = 233. The index moves by 2 here, by 1 below and by 1 in the
            // loop: the four characters typed.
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

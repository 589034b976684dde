/*
 * Builds and reads the SIGNON frames of the exchange before CONNECT. One table of step names
 * serves both directions, so writer and reader agree on the spelling. Parsed fields are views into
 * the caller's buffer and are valid only as long as it is.
 */
#include "SignOn.h"

#include <algorithm>
#include <array>

#include "Protocol.h"

namespace wire {

namespace {

constexpr std::string_view signOnKeyword = "SIGNON";

struct StepName {
    SignOnStep step;
    std::string_view name;
};
// Each SignOnStep needs an entry here, because BuildSignOnFrame dereferences its search result
// without testing for the end.
constexpr std::array<StepName, 6> stepNames{{
    {SignOnStep::Hello, "HELLO"},
    {SignOnStep::Use, "USE"},
    {SignOnStep::Kerberos, "KERBEROS"},
    {SignOnStep::More, "MORE"},
    {SignOnStep::FirstUse, "FIRST-USE"},
    {SignOnStep::Done, "DONE"},
}};

void AppendLineField(std::string& out, std::string_view field)
{
    // Only the new field is scanned for LF; starting earlier would turn the frame's own separators
    // into '?'.
    const std::size_t from = out.size();
    AppendField(out, field);
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), LF, '?');
}

}  // namespace

std::string BuildSignOnFrame(SignOnStep step, std::string_view first, std::string_view second)
{
    const auto named = std::find_if(stepNames.begin(), stepNames.end(),
                                    [step](const StepName& entry) { return entry.step == step; });
    std::string frame;
    // The fixed parts take at most 20 bytes, with FIRST-USE as the longest step name, so 24 covers
    // them.
    frame.reserve(24 + first.size() + second.size());
    frame.push_back(STX);
    frame.append(signOnKeyword);
    frame.push_back(LF);
    frame.append(named->name);
    frame.push_back(LF);
    AppendLineField(frame, first);
    frame.push_back(LF);
    AppendLineField(frame, second);
    frame.push_back(ETX);
    return frame;
}

std::optional<SignOnFrame> ParseSignOnFrame(std::string_view frame)
{
    std::string_view source = frame;
    std::string_view keyword;
    std::string_view stepName;
    if (!PopLine(source, keyword) || keyword != signOnKeyword) return std::nullopt;
    if (!PopLine(source, stepName)) return std::nullopt;
    const auto named = std::find_if(stepNames.begin(), stepNames.end(),
                                    [stepName](const StepName& entry) { return entry.name == stepName; });
    if (named == stepNames.end()) return std::nullopt;
    SignOnFrame result;
    result.step = named->step;
    // Missing fields read empty: the first-use step of a client that has no
    // secret yet may end after its name.
    std::string_view field;
    if (PopLine(source, field)) result.first = field;
    if (PopLine(source, field)) result.second = field;
    return result;
}

bool NamesMechanism(std::string_view list, std::string_view mechanism)
{
    while (!list.empty()) {
        const std::size_t blank = list.find(' ');
        // Whole words are compared, so "first" does not match "first-use". For "none kerberos",
        // blank is 4, then five characters go and "kerberos" is compared up to the end.
        if (list.substr(0, blank) == mechanism) return true;
        if (blank == std::string_view::npos) break;
        list.remove_prefix(blank + 1);
    }
    return false;
}

}  // namespace wire

// What the room's files share: the texts a client is told when the store
// fails it, the units of time, and the rules for names. Only the room's own
// sources include it.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "Protocol.h"
#include "UserDirectory.h"

namespace memotak::room_rules {

inline constexpr std::string_view notStored = "Message not stored: the server cannot write it";
inline constexpr std::string_view notDeleted = "Message not deleted: the server cannot write it";
inline constexpr std::string_view notRead = "Messages not sent: the server cannot read them";
inline constexpr std::string_view directoryNotStored = "Not logged on: the server cannot write its user directory";
inline constexpr std::int64_t hour = 60 * 60;
inline constexpr std::int64_t day = 24 * hour;
// The client's log-on name field holds 78 characters.
inline constexpr std::size_t maxNameBytes = 78;
// Messages purged in one turn of the schedule, so that the loop moves on.
inline constexpr std::size_t purgeBatch = 5000;
inline constexpr std::int32_t widestId = std::numeric_limits<std::int32_t>::max();

inline std::string Stamp(std::time_t now)
{
    std::tm local{};
    localtime_r(&now, &local);
    // A leap second would make the client mark the time invalid.
    return wire::FormatTimestamp(wire::MakeTimestamp(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                                     local.tm_hour, local.tm_min, std::min(local.tm_sec, 59)));
}

inline std::string Quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

inline std::string Folded(std::string_view name) { return FoldedName(name); }

inline bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
// White space at either end, as the user would not see it: blanks,
// controls, and the no-break space of the Windows code pages.
inline bool IsBlank(unsigned char c) { return c == ' ' || c == 0xA0 || IsControl(c); }

// What a new name must be besides carriable: no control character or byte
// that a title would hide, no blank at either end that makes "jsmith " of
// jsmith.
inline bool IsPlainName(std::string_view name)
{
    if (name.empty() || IsBlank(static_cast<unsigned char>(name.front())) ||
        IsBlank(static_cast<unsigned char>(name.back()))) {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        return IsControl(static_cast<unsigned char>(c)) || IsInvisibleByte(static_cast<unsigned char>(c));
    });
}

inline double PerSecond(double perMinute) { return perMinute / 60; }

inline std::string Count(double rate) { return std::to_string(static_cast<long long>(rate)); }

// Names, a few of them: what an error box can show.
inline std::string Listed(const std::vector<std::string>& names)
{
    constexpr std::size_t shown = 5;
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < shown; ++i) text += (i == 0 ? "" : ", ") + names[i];
    if (names.size() > shown) text += " and " + std::to_string(names.size() - shown) + " more";
    return text;
}

}  // namespace memotak::room_rules

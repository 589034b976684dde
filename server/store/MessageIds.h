// How every store hands out message ids, whatever keeps them: rising by one
// while the 32-bit range the clients read lasts, then the lowest free ones,
// from where the last one was found and from the bottom again once the top
// is reached (docs/server.md, "Storage"). Only the search for a free id is
// the store's own.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace memotak {

// The highest id the clients read.
inline constexpr std::int64_t lastMessageId = std::numeric_limits<std::int32_t>::max();

// The next id; 0 when every id is taken; nullopt when the store could not
// look. `freeIdFrom(from)` gives the lowest free id at or above `from`
// (above lastMessageId when there is none), or nullopt when it cannot look.
template <typename FreeIdFrom>
std::optional<std::int32_t> TakeMessageId(std::int64_t& nextId, std::int64_t& reuseFrom, FreeIdFrom&& freeIdFrom)
{
    if (nextId <= lastMessageId) return static_cast<std::int32_t>(nextId++);
    for (const std::int64_t from : {reuseFrom, std::int64_t{1}}) {
        const std::optional<std::int64_t> free = freeIdFrom(from);
        if (!free) return std::nullopt;
        if (*free <= lastMessageId) {
            reuseFrom = *free + 1;
            return static_cast<std::int32_t>(*free);
        }
    }
    return std::int32_t{0};
}

}  // namespace memotak

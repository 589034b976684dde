// Counters for the admin command `stats`: owned by the server, counted by
// the parts that see each event.
#pragma once

#include <cstdint>

namespace memotak {

struct ServerStats {
    std::uint64_t connectionsOpen = 0;
    std::uint64_t connectionsTls = 0;      // open, their TLS handshake done
    std::uint64_t connectionsAccepted = 0;
    std::uint64_t connectionsRefused = 0;  // a connection limit, or out of descriptors
    std::uint64_t connectionsDropped = 0;  // timeouts, limits, bad input
    std::uint64_t messagesStored = 0;
    std::uint64_t messagesRefused = 0;
    std::uint64_t framesDelivered = 0;
    std::uint64_t commitsFailed = 0;
};

}  // namespace memotak

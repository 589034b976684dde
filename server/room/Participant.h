// One client connection as the room sees it: a TCP session, or a test's
// stand-in. The room keeps each one's state (who it is logged on as, where
// its replay stands) in its own map; the participant owns the transport.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace memotak {

class Participant {
public:
    virtual ~Participant() = default;

    // Queues one whole frame, STX through ETX. May close the participant
    // (a reader that holds too much), never calls back into the room but
    // to leave it.
    virtual void Deliver(std::string frame) = 0;
    // Ends the connection; the participant leaves the room on its own.
    virtual void Close(std::string_view reason) = 0;
    // What the transport still holds of this participant's output.
    virtual std::size_t HeldBytes() const = 0;
};

}  // namespace memotak

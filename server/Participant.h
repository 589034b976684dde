// One party the room talks to: a client's TCP session, an admin connection,
// or a test's stand-in. The room owns the session state kept here; the
// participant owns the transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace memotak {

class Participant {
public:
    virtual ~Participant() = default;

    // Queues one whole frame, STX through ETX. May close the participant
    // (a reader that holds too much), never calls back into the room.
    virtual void Deliver(std::string frame) = 0;
    // Ends the connection; the participant leaves the room on its own.
    virtual void Close(std::string_view reason) = 0;
    // What the transport still holds of this participant's output.
    virtual std::size_t HeldBytes() const = 0;
    virtual const std::string& PeerAddress() const = 0;

    // The answer to a message this participant submitted: stored under `id`,
    // or refused with an error text. A client only hears of a refusal.
    virtual void Stored(std::int32_t /*id*/) {}
    virtual void Refused(std::string_view errorText);

    // Kept by the room.
    std::string user;              // empty before CONNECT
    std::int32_t replayedUpTo = 0; // the last inbox id sent in the replay
    bool replaying = false;        // the inbox is still being sent in slices
    bool closed = false;
};

}  // namespace memotak

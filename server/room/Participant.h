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

    // Queues one whole frame, STX through ETX. Never calls back into the
    // room: a participant that must close on it (a reader that holds too
    // much) is marked, takes no more, and leaves at the end of the turn, so
    // the room may deliver while it walks its own lists.
    virtual void Deliver(std::string frame) = 0;
    // Ends the connection at the room's word (a newer session, a kick); the
    // participant leaves the room on its own.
    virtual void Close(std::string_view reason) = 0;
    // Ends the connection once what was delivered before it has been
    // written (a refusal's ERROR frame): nothing more is read or delivered.
    // A stand-in that writes nothing may simply close.
    virtual void Finish(std::string_view reason) { Close(reason); }
    // Holds back what is delivered from now on, Release sends it: the room
    // holds a client's output while the turn has writes that are not yet
    // durable, so that no answer overtakes the commit of what the client
    // sent before it. Held frames count in HeldBytes and its cap.
    virtual void Hold() = 0;
    virtual void Release() = 0;
    // What the transport still holds of this participant's output.
    virtual std::size_t HeldBytes() const = 0;
};

}  // namespace memotak

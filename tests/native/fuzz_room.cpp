// libFuzzer target over the server's request handling: the room with an
// in-memory store and three stand-in connections. The input is cut at each
// ETX; the first byte of a piece picks the connection and what happens
// around the frame (end of a turn, a drained socket, an admin command); the
// input's length picks the sign-on mode.
//
//   build/native/tests/native/fuzz_room -max_total_time=600 WORKDIR tests/native/fuzz_corpus
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzRoomWorld.h"
#include "Protocol.h"

namespace {

using namespace memotak;

class StandIn : public Participant {
public:
    explicit StandIn(MessageRoom& room, std::size_t cap) : room_(room), cap_(cap) {}

    void Deliver(std::string frame) override
    {
        if (closed_) return;
        // What the client could not take would drop it: the room must never send it.
        const bool userList = frame.compare(1, 7, "USRLIST") == 0;
        if (frame.size() > (userList ? MessageRoom::userListCapacity : MessageRoom::clientFrameCapacity)) {
            __builtin_trap();
        }
        held_ += frame.size();
        // Marked, as a TCP session is: it leaves at the end of the turn.
        if (held_ > cap_) marked_ = true;
    }
    void LeaveIfMarked()
    {
        if (marked_) Close("over the cap");
    }
    void Close(std::string_view) override
    {
        if (closed_) return;
        closed_ = true;
        room_.Leave(*this);
    }
    void Hold() override {}
    void Release() override {}
    std::size_t HeldBytes() const override { return held_; }
    void Drain() { held_ = 0; }

private:
    MessageRoom& room_;
    std::size_t cap_;
    std::size_t held_ = 0;
    bool closed_ = false;
    bool marked_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The input's length picks sign-on: off, first use, or Kerberos (with
    // no keytab: every ticket is refused).
    ServerConfig small = fuzzing::SmallConfig();
    small.signOn.mode = size % 3 == 1 ? SignOnMode::FirstUse : size % 3 == 2 ? SignOnMode::Kerberos : SignOnMode::None;
    fuzzing::RoomWorld world(small);
    MessageRoom& room = world.room();
    const ServerConfig& config = world.config();
    std::vector<std::shared_ptr<StandIn>> connections;
    for (int i = 0; i < 3; ++i) {
        connections.push_back(std::make_shared<StandIn>(room, config.limits.outputBytes));
        // Two share an address, as computers behind one gateway do.
        room.Enter(connections.back(), i == 2 ? "10.0.0.2" : "10.0.0.1");
    }

    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const std::size_t etx = input.find(wire::ETX);
        std::string_view piece = input.substr(0, etx);
        input.remove_prefix(etx == std::string_view::npos ? input.size() : etx + 1);
        if (piece.empty()) continue;
        const auto control = static_cast<std::uint8_t>(piece.front());
        piece.remove_prefix(1);
        const auto& connection = connections[control % 3];
        if ((control & 0x30) == 0x30) {
            // An admin command on the same words, or the schedule an hour later.
            std::string_view from = piece, to = piece, text = piece;
            wire::PopLine(text, from);
            wire::PopLine(text, to);
            const MessageRoom::Answer ignored = [](const MessageRoom::Outcome&) {};
            // Bit 1 picks the groups' commands.
            switch (((control >> 6) & 3) | ((control & 1) << 2) | (control & 2) << 2) {
            case 0: room.Post(from, to, text, ignored); break;
            case 1: room.SendError(to, text); break;
            case 2: room.Kick(to); break;
            case 3: room.Purge(0); break;
            case 4: room.AddUser(to); break;
            case 5: room.RemoveUser(to); break;
            case 6:
                world.Advance(3600);
                room.Sweep();
                break;
            case 7: room.Purge(1); break;
            case 8: room.PostToGroup(from, to, text, ignored); break;
            case 9: room.PostToEveryone(from, text, ignored); break;
            case 10: room.GroupReport(); break;
            case 12: room.AddGroup(to); break;
            case 13: room.RemoveGroup(to); break;
            case 14: room.ChangeMembers(to, text); break;
            case 15: room.ResetSignOn(to); break;
            default: room.UserReport(); break;
            }
        } else {
            room.HandleFrame(*connection, piece);
        }
        if ((control & 0x08) != 0) {
            connection->Drain();
            room.ContinueReplay(*connection);
        }
        if ((control & 0x04) == 0 && world.TakeTurnEnd()) {
            room.EndTurn();
        }
        for (const auto& each : connections) each->LeaveIfMarked();
    }
    room.EndTurn();
    for (const auto& connection : connections) connection->Close("");
    return 0;
}

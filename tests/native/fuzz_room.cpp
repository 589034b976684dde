// libFuzzer target over the server's request handling: the room with an
// in-memory store and three stand-in connections. The input is cut at each
// ETX; the first byte of a piece picks the connection and what happens
// around the frame (end of a turn, a drained socket, an admin command).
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
        if (closed) return;
        // What the client could not take would drop it: the room must never send it.
        if (frame.size() > MessageRoom::clientFrameCapacity && frame.compare(1, 7, "USRLIST") != 0) __builtin_trap();
        held_ += frame.size();
        if (held_ > cap_) Close("over the cap");
    }
    void Close(std::string_view) override
    {
        if (closed) return;
        closed = true;
        room_.Leave(*this);
    }
    std::size_t HeldBytes() const override { return held_; }
    const std::string& PeerAddress() const override { return address_; }
    void Drain() { held_ = 0; }

private:
    MessageRoom& room_;
    std::size_t cap_;
    std::size_t held_ = 0;
    std::string address_ = "127.0.0.1";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzing::RoomWorld world(fuzzing::SmallConfig());
    MessageRoom& room = world.room();
    const ServerConfig& config = world.config();
    std::vector<std::shared_ptr<StandIn>> connections;
    for (int i = 0; i < 3; ++i) connections.push_back(std::make_shared<StandIn>(room, config.limits.outputBytes));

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
            // An admin command on the same words: a message, an error box, a kick or a purge.
            std::string_view from = piece, to = piece, text = piece;
            wire::PopLine(text, from);
            wire::PopLine(text, to);
            switch ((control >> 6) & 3) {
            case 0: room.Post(from, to, text, connection); break;
            case 1: room.SendError(to, text); break;
            case 2: room.Kick(to); break;
            default: room.Purge(0); break;
            }
        } else {
            room.HandleFrame(connection, piece);
        }
        if ((control & 0x08) != 0) {
            connection->Drain();
            room.ContinueReplay(*connection);
        }
        if ((control & 0x04) == 0 && world.TakeTurnEnd()) room.EndTurn();
    }
    room.EndTurn();
    for (const auto& connection : connections) connection->Close("");
    return 0;
}

// One connection on the admin socket: a single request frame, a single
// answer, then the connection ends. Whoever may open the socket file may
// run every admin command; the clients' TCP port never takes one.
#pragma once

#include <asio.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "MessageRoom.h"
#include "Participant.h"

namespace memotak {

class AdminSession : public Participant, public std::enable_shared_from_this<AdminSession> {
public:
    AdminSession(asio::local::stream_protocol::socket socket, MessageRoom& room,
                 std::function<std::string()> statsReport);

    void Start();

    void Deliver(std::string frame) override;
    void Close(std::string_view reason) override;
    std::size_t HeldBytes() const override { return 0; }
    const std::string& PeerAddress() const override { return peer_; }
    void Stored(std::int32_t id) override;
    void Refused(std::string_view errorText) override;

private:
    void Read();
    void Handle(std::string_view frame);
    void Answer(std::string frame);

    asio::local::stream_protocol::socket socket_;
    MessageRoom& room_;
    std::function<std::string()> statsReport_;
    std::string input_;
    std::string answer_;
    std::string peer_ = "admin";
    std::shared_ptr<AdminSession> awaitingStore_;
    bool answered_ = false;
};

}  // namespace memotak

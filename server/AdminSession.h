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

namespace memotak {

class AdminSession : public std::enable_shared_from_this<AdminSession> {
public:
    AdminSession(asio::local::stream_protocol::socket socket, MessageRoom& room,
                 std::function<std::string()> statsReport);

    void Start();

private:
    void Close();
    void Stored(const MessageRoom::Outcome& outcome);
    void Read();
    void Handle(std::string_view frame);
    void Answer(std::string frame);

    asio::local::stream_protocol::socket socket_;
    MessageRoom& room_;
    std::function<std::string()> statsReport_;
    std::string input_;
    std::string answer_;
    bool answered_ = false;
    bool closed_ = false;
};

}  // namespace memotak

// The admin socket: a Unix-domain socket whose file mode decides who may
// run admin commands. A socket file left by a server that died is replaced;
// one that a running server answers on is not.
#pragma once

#include <asio.hpp>

#include <functional>
#include <string>

#include "EventLog.h"
#include "MessageRoom.h"

namespace memotak {

class AdminListener {
public:
    AdminListener(asio::io_context& io, MessageRoom& room, EventLog& events,
                  std::function<std::string()> statsReport);
    ~AdminListener();
    AdminListener(const AdminListener&) = delete;
    AdminListener& operator=(const AdminListener&) = delete;

    bool Listen(const std::string& path, unsigned mode, std::string& error);
    void Start();
    void Stop();

private:
    void Accept();

    asio::io_context& io_;
    MessageRoom& room_;
    EventLog& events_;
    std::function<std::string()> statsReport_;
    asio::local::stream_protocol::acceptor acceptor_;
    asio::steady_timer retry_;  // after a failed accept, so that it cannot spin
    std::string path_;
};

}  // namespace memotak

// The admin socket: a Unix-domain socket whose file mode decides who may
// run admin commands. A socket file left by a server that died is replaced;
// one that a running server answers on is not. Its directory must be one
// that nobody else can change under it: owned by root or the server's user,
// and writable by others only when sticky (as /tmp), where no one may
// remove or replace another's file. At most a few dozen admin connections
// are open at once; each must send its request within the admin time-out.
#pragma once

#include <asio.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AdminSession.h"
#include "EventLog.h"
#include "MessageRoom.h"

namespace memotak {

class AdminListener {
public:
    AdminListener(asio::io_context& io, AdminSession::Context context);
    ~AdminListener();
    AdminListener(const AdminListener&) = delete;
    AdminListener& operator=(const AdminListener&) = delete;

    bool Listen(const std::string& path, unsigned mode, std::string& error);
    void Start();
    void Stop();

private:
    void Accept();
    bool HasRoom();

    asio::io_context& io_;
    AdminSession::Context context_;
    asio::local::stream_protocol::acceptor acceptor_;
    asio::steady_timer retry_;  // after a failed accept, so that it cannot spin
    std::string path_;
    std::vector<std::weak_ptr<AdminSession>> sessions_;  // the ones that may still be open
};

}  // namespace memotak

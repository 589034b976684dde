/*
 * Opens a Unix-domain socket at a given path and hands each accepted connection to its own
 * AdminSession. Listen has to succeed before Start, and from then on Accept renews itself from its
 * completion handler until Stop closes the acceptor. A failed accept is logged and tried again
 * after 100 ms.
 */
#include "AdminListener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "AdminSession.h"

namespace memotak {

namespace {

// True when a server answers on `path` now.
bool SomeoneListens(asio::io_context& io, const std::string& path)
{
    asio::local::stream_protocol::socket probe(io);
    std::error_code error;
    probe.connect(asio::local::stream_protocol::endpoint(path), error);
    return !error;
}

}  // namespace

AdminListener::AdminListener(asio::io_context& io, MessageRoom& room, EventLog& events,
                             std::function<std::string()> statsReport)
    : io_(io), room_(room), events_(events), statsReport_(std::move(statsReport)), acceptor_(io), retry_(io)
{
}

AdminListener::~AdminListener() { Stop(); }

bool AdminListener::Listen(const std::string& path, unsigned mode, std::string& error)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            error = "admin socket " + path + " exists and is not a socket";
            return false;
        }
        if (SomeoneListens(io_, path)) {
            error = "admin socket " + path + " is in use by another server";
            return false;
        }
        unlink(path.c_str());
    }
    // The socket is made with the wanted mode: no moment in which it is
    // open to more than the administrator chose.
    const mode_t previous = umask(static_cast<mode_t>(~mode & 0777));
    std::error_code failure;
    acceptor_.open(asio::local::stream_protocol(), failure);
    if (!failure) acceptor_.bind(asio::local::stream_protocol::endpoint(path), failure);
    umask(previous);
    if (!failure) acceptor_.listen(asio::socket_base::max_listen_connections, failure);
    if (failure) {
        error = "cannot make admin socket " + path + ": " + failure.message();
        return false;
    }
    chmod(path.c_str(), static_cast<mode_t>(mode));
    path_ = path;
    return true;
}

void AdminListener::Start()
{
    if (acceptor_.is_open()) Accept();
}

void AdminListener::Accept()
{
    acceptor_.async_accept([this](const std::error_code& error, asio::local::stream_protocol::socket socket) {
        // The abort is tested first because the handler of a closed acceptor can run after the
        // listener is gone, when no member may be touched.
        if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (!error) {
            std::make_shared<AdminSession>(std::move(socket), room_, statsReport_)->Start();
            return Accept();
        }
        events_.Warning("admin socket: " + error.message());
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait([this](const std::error_code& waited) {
            if (!waited) Accept();
        });
    });
}

void AdminListener::Stop()
{
    // A second call, such as the destructor's after an explicit Stop, does nothing and so cannot
    // remove a socket file that another server has since made.
    if (!acceptor_.is_open()) return;
    std::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    unlink(path_.c_str());
}

}  // namespace memotak

#include "AdminListener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "AdminSession.h"

namespace memotak {

namespace {

// Descriptors for admin connections: plenty for administrators and scripts,
// a bound for a flood.
constexpr std::size_t maxSessions = 64;

// True when a server answers on `path` now.
bool SomeoneListens(asio::io_context& io, const std::string& path)
{
    asio::local::stream_protocol::socket probe(io);
    std::error_code error;
    probe.connect(asio::local::stream_protocol::endpoint(path), error);
    return !error;
}

// Where others may rename, remove or replace files, the socket the admin
// commands find there need not be ours.
bool IsSafeDirectory(const std::string& path, std::string& error)
{
    const std::string::size_type slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat info {};
    if (stat(directory.c_str(), &info) != 0) {
        error = "cannot make admin socket " + path + ": " + std::strerror(errno);
        return false;
    }
    if (info.st_uid != 0 && info.st_uid != geteuid()) {
        error = "admin socket directory " + directory + " belongs to another user";
        return false;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
        error = "admin socket directory " + directory + " is writable by others and not sticky";
        return false;
    }
    return true;
}

}  // namespace

AdminListener::AdminListener(asio::io_context& io, AdminSession::Context context)
    : io_(io), context_(std::move(context)), acceptor_(io), retry_(io)
{
}

AdminListener::~AdminListener() { Stop(); }

bool AdminListener::Listen(const std::string& path, unsigned mode, std::string& error)
{
    if (!IsSafeDirectory(path, error)) return false;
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
    // open to more than the administrator chose, and no chmod by name
    // afterwards, which would follow whatever the path then names.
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
        if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (!error) {
            if (HasRoom()) {
                auto session = std::make_shared<AdminSession>(std::move(socket), context_);
                sessions_.push_back(session);
                session->Start();
            } else {
                context_.events.Warning("admin socket: " + std::to_string(maxSessions) +
                                        " admin connections open; refused one more");
            }
            return Accept();
        }
        context_.events.Warning("admin socket: " + error.message());
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait([this](const std::error_code& waited) {
            if (!waited) Accept();
        });
    });
}

bool AdminListener::HasRoom()
{
    std::erase_if(sessions_, [](const std::weak_ptr<AdminSession>& session) { return session.expired(); });
    return sessions_.size() < maxSessions;
}

void AdminListener::Stop()
{
    if (!acceptor_.is_open()) return;
    std::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    unlink(path_.c_str());
}

}  // namespace memotak

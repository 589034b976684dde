/*
 * Sends one admin request over a Unix-domain socket, prints the answer and returns the command's
 * exit status. RunAdminCommand connects, checks who is listening before it sends anything, then
 * feeds what it receives to a FrameSplitter until the first whole answer reaches Report. The waits
 * for the socket share one deadline, fixed at the start. An answer gives adminDone or
 * adminRefused; failing to get one gives adminUnreachable.
 */
#include "AdminClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "AdminProtocol.h"
#include "FrameSplitter.h"
#include "Protocol.h"

namespace memotak {

namespace {

using Clock = std::chrono::steady_clock;

// The longest answer is the user list with its counters: a few hundred
// kilobytes at most.
constexpr std::size_t maxAnswerBytes = 16u << 20;

// Owns the descriptor, so each early return of the command closes it. Copying is off because two
// owners would close the same number twice. A failed socket() leaves -1, which the caller has to
// test.
class Socket {
public:
    Socket() : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Works out the time left on each round, so signals do not lengthen the wait: of 250 ms, a poll
// interrupted after 100 goes on for 150. Less than a whole millisecond counts as none. True may
// also mean a hang-up or an error on the socket, which the caller's next send or recv then
// reports.
bool WaitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

int Unreachable(const std::string& path, const char* what)
{
    std::fprintf(stderr, "memotak-server: %s: %s\n", path.c_str(), what);
    return adminUnreachable;
}

// A send may take only part of the bytes: if 6 of 10 go out, the view shrinks to the last 4 and
// the loop goes on. MSG_NOSIGNAL turns a vanished server into an error return instead of a SIGPIPE
// that would end the command.
bool SendAll(int fd, std::string_view bytes, Clock::time_point deadline)
{
    while (!bytes.empty()) {
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitFor(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Who may answer on the socket: root, the one who runs the command, and
// the owner of the socket's directory (the server's user where the service
// makes it; root for /tmp). Anyone else bound the path before the server in
// a directory open to all and would read what the command carries.
bool IsTrustedPeer(int fd, const std::string& socketPath, std::string& why)
{
    // The kernel supplies these credentials, so the answer does not rest on anything the peer says
    // about itself.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        why = std::string("cannot tell who listens: ") + std::strerror(errno);
        return false;
    }
    if (peer.uid == 0 || peer.uid == geteuid()) return true;
    const std::string::size_type slash = socketPath.rfind('/');
    // "/run/x/admin.sock" gives "/run/x", "/admin.sock" gives "/", and a bare "admin.sock" gives
    // ".".
    const std::string directory =
        slash == std::string::npos ? "." : slash == 0 ? "/" : socketPath.substr(0, slash);
    struct stat info {};
    // If the directory cannot be examined, its owner cannot vouch for the peer and the refusal
    // below applies.
    if (stat(directory.c_str(), &info) == 0 && info.st_uid == peer.uid) return true;
    why = "the process listening there runs as uid " + std::to_string(peer.uid) +
          ", neither root, nor you, nor the owner of " + directory + ": nothing sent to it";
    return false;
}

// Success goes to standard output, and an empty body prints no line at all. Anything else goes to
// standard error: the error's text if it parses as one, otherwise the answer as received, so that
// nothing is hidden. The views need not end in a zero byte, hence the explicit lengths.
int Report(std::string_view answer)
{
    std::string_view body;
    if (ParseAdminAnswer(answer, body)) {
        if (!body.empty()) std::printf("%.*s\n", static_cast<int>(body.size()), body.data());
        return adminDone;
    }
    const wire::ServerFrame parsed = wire::ParseServerFrame(answer);
    const std::string_view text = parsed.kind == wire::ServerFrame::Kind::Error ? parsed.errorText : answer;
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    return adminRefused;
}

}  // namespace

int RunAdminCommand(const std::string& socketPath, std::string_view request, std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero has to fit too: with the 108 bytes Linux gives sun_path, the longest
    // path is 107 characters.
    if (socketPath.size() >= sizeof address.sun_path) return Unreachable(socketPath, "path too long");
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

    const Socket socket;
    if (socket.fd() < 0) return Unreachable(socketPath, std::strerror(errno));
    if (connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return Unreachable(socketPath, std::strerror(errno));
    }
    // Has to stand between connect, which gives the socket a peer to ask about, and SendAll, which
    // gives the request away.
    if (std::string why; !IsTrustedPeer(socket.fd(), socketPath, why)) return Unreachable(socketPath, why.c_str());
    if (!SendAll(socket.fd(), request, deadline)) return Unreachable(socketPath, "cannot send the request");

    FrameSplitter input(maxAnswerBytes);
    char buffer[4096];
    while (WaitFor(socket.fd(), POLLIN, deadline)) {
        const ssize_t count = recv(socket.fd(), buffer, sizeof buffer, 0);
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (count <= 0) return Unreachable(socketPath, "the server closed the connection without an answer");
        int status = adminUnreachable;
        // An answer may arrive over several reads, so the splitter lives outside the loop. The
        // callback returns false after the first answer, which ends the feed as Stopped with
        // status set by Report; without a whole answer yet, the loop waits for more.
        const FrameSplitter::Result result =
            input.Feed({buffer, static_cast<std::size_t>(count)}, [&status](std::string_view answer) {
                status = Report(answer);
                return false;
            });
        if (result == FrameSplitter::Result::Stopped) return status;
        if (result == FrameSplitter::Result::TooLong) return Unreachable(socketPath, "the answer is too long");
    }
    // Reached when WaitFor gives up before a whole answer has come, even if part of one was
    // received.
    std::fprintf(stderr, "memotak-server: no answer on %s within %lld ms\n", socketPath.c_str(),
                 static_cast<long long>(timeout.count()));
    return adminUnreachable;
}

}  // namespace memotak

/*
 * Builds admin request frames and carries one finished frame over a TCP connection to a server,
 * turning the reply into an exit code. The Build functions share one helper, so field cleaning
 * happens in one place. RunAdminCommand resolves, connects, sends and reads in that order against
 * a single deadline, with WaitFor doing the waiting between attempts. The address list and the
 * socket are released by their owners on whichever path returns.
 */
#include "AdminClient.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "FrameAssembler.h"
#include "Protocol.h"

namespace memotak {

namespace {

using Clock = std::chrono::steady_clock;

void AppendField(std::string& frame, std::string_view field)
{
    // Only the bytes added here are searched, starting at the old end of the frame: the field a,
    // ETX, b arrives as a?b. Line feeds pass unchanged, which lets the last field hold several
    // lines.
    const std::size_t from = frame.size();
    frame.append(field);
    std::replace(frame.begin() + static_cast<std::ptrdiff_t>(from), frame.end(), wire::ETX, '?');
}

// Lays the frame out as STX, the keyword, an LF before each field, then ETX. BuildAdminSend("a",
// "b", "hi") gives STX ADMSEND LF a LF b LF hi ETX.
std::string BuildAdminFrame(std::string_view keyword, std::initializer_list<std::string_view> lines,
                            std::string_view last)
{
    std::string frame(1, wire::STX);
    frame.append(keyword);
    for (const std::string_view line : lines) {
        frame.push_back(wire::LF);
        AppendField(frame, line);
    }
    frame.push_back(wire::LF);
    AppendField(frame, last);
    frame.push_back(wire::ETX);
    return frame;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Owns one descriptor and closes it at the end of its scope. It cannot be copied, since two owners
// would close the same number twice.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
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

// Waits for `events` on `fd` until `deadline`; false when time ran out.
bool WaitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        // The time left is worked out anew on each round, so interrupting signals cannot stretch
        // the wait. It is cut to whole milliseconds: with 0.6 ms left the count is 0 and the wait
        // is over. The test below also keeps a negative number from poll, which would take it as
        // no limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left.count()));
        // Readiness may also mean an error or a hang-up, which poll reports unasked; the caller's
        // next socket call finds out which.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

bool IsAdminOk(std::string_view frame)
{
    std::string_view source = frame;
    std::string_view first;
    return wire::PopLine(source, first) && first == "OK" && source == "ADMIN";
}

}  // namespace

std::string BuildAdminSend(std::string_view from, std::string_view to, std::string_view text)
{
    return BuildAdminFrame("ADMSEND", {from, to}, text);
}

std::string BuildAdminError(std::string_view to, std::string_view text)
{
    return BuildAdminFrame("ADMERROR", {to}, text);
}

std::string BuildAdminKick(std::string_view to)
{
    return BuildAdminFrame("ADMKICK", {}, to);
}

std::string DecodeEscapes(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        const char next = text[i + 1];
        if (next == 'n') {
            out.append("\r\n");
        } else if (next == 'r') {
            out.push_back('\r');
        } else if (next == 't') {
            out.push_back('\t');
        } else if (next == '\\') {
            out.push_back('\\');
        } else if (next == 'x' && i + 3 < text.size() && HexValue(text[i + 2]) >= 0 &&
                   HexValue(text[i + 3]) >= 0) {
            // \x41 gives 4 * 16 + 1 = 65, an A. The index moves by 2 here, by 1 below and by 1 in
            // the loop, past all four characters.
            out.push_back(static_cast<char>(HexValue(text[i + 2]) * 16 + HexValue(text[i + 3])));
            i += 2;
        } else {
            out.push_back('\\');
            continue;  // the character after the backslash is kept as well
        }
        ++i;
    }
    return out;
}

int RunAdminCommand(const std::string& host, std::uint16_t port, std::string_view frame,
                    std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        std::fprintf(stderr, "memotak-server: cannot resolve %s\n", host.c_str());
        return kAdminUnreachable;
    }
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> address(found, &freeaddrinfo);

    // Non-blocking, so that connect, send and recv return at once and the waiting is left to
    // WaitFor, within the deadline.
    const Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) {
        std::fprintf(stderr, "memotak-server: socket: %s\n", std::strerror(errno));
        return kAdminUnreachable;
    }
    if (connect(socket.fd(), address->ai_addr, address->ai_addrlen) != 0) {
        int error = errno;
        if (error == EINPROGRESS) {
            if (!WaitFor(socket.fd(), POLLOUT, deadline)) {
                std::fprintf(stderr, "memotak-server: %s:%u: connection timed out\n", host.c_str(),
                             unsigned{port});
                return kAdminUnreachable;
            }
            // A socket becomes writable when the attempt fails as well as when it succeeds;
            // SO_ERROR tells which, and 0 means connected.
            socklen_t length = sizeof error;
            getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
        }
        if (error != 0) {
            std::fprintf(stderr, "memotak-server: %s:%u: %s\n", host.c_str(), unsigned{port},
                         std::strerror(error));
            return kAdminUnreachable;
        }
    }

    while (!frame.empty()) {
        // send may take only part of the frame, and the loop goes on with the rest. MSG_NOSIGNAL
        // makes a connection closed by the server an error here instead of a SIGPIPE that would
        // end the process.
        const ssize_t sent = send(socket.fd(), frame.data(), frame.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            frame.remove_prefix(static_cast<std::size_t>(sent));
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // Out of time with bytes unsent: the frame stays non-empty, so the read loop is
            // skipped and the no-answer report is reached.
            if (!WaitFor(socket.fd(), POLLOUT, deadline)) break;
        } else {
            std::fprintf(stderr, "memotak-server: send: %s\n", std::strerror(errno));
            return kAdminUnreachable;
        }
    }

    // The answer is the first OK or error frame; anything else the server
    // might send on this connection is passed over.
    auto input = std::make_unique<wire::FrameAssembler<65536>>();
    auto reply = std::make_unique<char[]>(65536);
    while (frame.empty() && WaitFor(socket.fd(), POLLIN, deadline)) {
        const std::span<char> space = input->FreeSpace();
        if (space.empty()) break;
        const ssize_t count = recv(socket.fd(), space.data(), space.size(), 0);
        if (count < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            std::fprintf(stderr, "memotak-server: receive: %s\n", std::strerror(errno));
            return kAdminUnreachable;
        }
        if (count == 0) {
            std::fprintf(stderr, "memotak-server: the server closed the connection without an answer\n");
            return kAdminUnreachable;
        }
        input->Commit(static_cast<std::size_t>(count));
        // One read may bring part of a frame or several, so the complete ones are taken before
        // reading again; a negative length means none is left.
        for (std::ptrdiff_t length; (length = input->TakeFrame({reply.get(), 65536})) >= 0;) {
            const std::string_view answer(reply.get(), static_cast<std::size_t>(length));
            if (IsAdminOk(answer)) return kAdminDone;
            const wire::ServerFrame parsed = wire::ParseServerFrame(answer);
            if (parsed.kind == wire::ServerFrame::Kind::Error) {
                std::fprintf(stderr, "%.*s\n", static_cast<int>(parsed.errorText.size()),
                             parsed.errorText.data());
                return kAdminRefused;
            }
        }
    }
    std::fprintf(stderr,
                 "memotak-server: no answer from %s:%u within %lld ms (was it started with --admin?)\n",
                 host.c_str(), unsigned{port}, static_cast<long long>(timeout.count()));
    return kAdminUnreachable;
}

}  // namespace memotak

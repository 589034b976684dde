#include "MessageServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace memotak {

namespace {

constexpr std::string_view kAdminSend = "ADMSEND";
constexpr std::string_view kAdminError = "ADMERROR";
constexpr std::string_view kAdminKick = "ADMKICK";
constexpr std::string_view kNoSuchUser = "No such user";

// The admin tools wait for this before they report success. A client would
// ignore it: its first line is no keyword and its last is not ERROR.
const std::string kAdminOk = std::string(1, wire::STX) + "OK" + wire::LF + "ADMIN" + wire::ETX;

// Reads per readiness event before other sockets get their turn; the
// level-triggered epoll reports the socket again if more is waiting.
constexpr int kReadsPerEvent = 16;

wire::Timestamp Now()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // A leap second would make the client mark the time invalid.
    return wire::MakeTimestamp(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                               local.tm_hour, local.tm_min, std::min(local.tm_sec, 59));
}

bool ResolveIPv4(const std::string& address, in_addr& out)
{
    if (inet_pton(AF_INET, address.c_str(), &out) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

}  // namespace

MessageServer::MessageServer(ServerOptions options)
    : options_(std::move(options)), frameBuffer_(new char[kFrameCapacity])
{
    for (const std::string& name : options_.users) {
        if (!name.empty()) users_.try_emplace(name);
    }
}

MessageServer::~MessageServer()
{
    for (auto& [fd, connection] : connections_) close(fd);
    for (const int fd : {listenFd_, epollFd_, signalFd_, spareFd_}) {
        if (fd >= 0) close(fd);
    }
}

int MessageServer::Run()
{
    // A peer that resets while we write must not kill the server; sends use
    // MSG_NOSIGNAL as well, this covers everything else.
    signal(SIGPIPE, SIG_IGN);

    if (!options_.logFile.empty() && !log_.Open(options_.logFile)) {
        std::fprintf(stderr, "memotak-server: cannot open log %s: %s\n", options_.logFile.c_str(),
                     std::strerror(errno));
        return 1;
    }

    // SIGINT and SIGTERM arrive through a descriptor in the loop, so the
    // shutdown happens between two events and never inside a handler.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    signalFd_ = signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (signalFd_ < 0 || epollFd_ < 0) {
        std::fprintf(stderr, "memotak-server: %s\n", std::strerror(errno));
        return 1;
    }
    if (!Listen()) return 1;
    if (!Announce()) return 1;

    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listenFd_;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &event);
    event.data.fd = signalFd_;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, signalFd_, &event);

    Loop();
    return 0;
}

bool MessageServer::Listen()
{
    in_addr address{};
    if (!ResolveIPv4(options_.listenAddress, address)) {
        std::fprintf(stderr, "memotak-server: cannot resolve %s\n", options_.listenAddress.c_str());
        return false;
    }
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        std::fprintf(stderr, "memotak-server: socket: %s\n", std::strerror(errno));
        return false;
    }
    // A restart on the same port must not wait for the old connections'
    // TIME_WAIT to pass.
    const int on = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = address;
    local.sin_port = htons(options_.port);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        listen(listenFd_, SOMAXCONN) != 0) {
        std::fprintf(stderr, "memotak-server: cannot listen on %s:%u: %s\n",
                     options_.listenAddress.c_str(), unsigned{options_.port}, std::strerror(errno));
        return false;
    }
    socklen_t length = sizeof local;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&local), &length);
    boundPort_ = ntohs(local.sin_port);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    boundAddress_ = text;
    return true;
}

bool MessageServer::Announce() const
{
    if (!options_.portFile.empty()) {
        // Written beside and renamed into place, so that whoever polls for
        // the file never reads half a number.
        const std::string temporary = options_.portFile + ".tmp";
        std::FILE* file = std::fopen(temporary.c_str(), "w");
        if (file == nullptr || std::fprintf(file, "%u\n", unsigned{boundPort_}) < 0 ||
            std::fclose(file) != 0 || std::rename(temporary.c_str(), options_.portFile.c_str()) != 0) {
            std::fprintf(stderr, "memotak-server: cannot write %s: %s\n", options_.portFile.c_str(),
                         std::strerror(errno));
            return false;
        }
    }
    std::printf("listening on %s:%u\n", boundAddress_.c_str(), unsigned{boundPort_});
    std::fflush(stdout);
    return true;
}

void MessageServer::Loop()
{
    epoll_event events[64];
    for (;;) {
        const int count = epoll_wait(epollFd_, events, 64, -1);
        if (count < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "memotak-server: epoll_wait: %s\n", std::strerror(errno));
            return;
        }
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            if (fd == signalFd_) return;
            if (fd == listenFd_) {
                Accept();
                continue;
            }
            const auto found = connections_.find(fd);
            if (found == connections_.end()) continue;
            Connection& connection = *found->second;
            const std::uint32_t what = events[i].events;
            // Read first even on a hang-up: frames that arrived before the
            // peer closed are still handled.
            if (!connection.closed && (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
                Read(connection);
            }
            if (!connection.closed && (what & EPOLLOUT) != 0) Flush(connection);
        }
        Reap();
    }
}

void MessageServer::Accept()
{
    for (;;) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if ((errno == EMFILE || errno == ENFILE) && spareFd_ >= 0) {
                // Out of descriptors: take the client off the queue and close
                // it, or the level-triggered listener would wake us forever.
                close(spareFd_);
                const int refused = accept(listenFd_, nullptr, nullptr);
                if (refused >= 0) close(refused);
                spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
                continue;
            }
            return;  // EAGAIN: the queue is empty
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) {
            close(fd);
            continue;
        }
        connections_.emplace(fd, std::move(connection));
    }
}

void MessageServer::Read(Connection& connection)
{
    for (int reads = 0; reads < kReadsPerEvent && !connection.closed; ++reads) {
        const std::span<char> space = connection.input.FreeSpace();
        const ssize_t count = recv(connection.fd, space.data(), space.size(), 0);
        if (count < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) Drop(connection);
            return;
        }
        if (count == 0) {
            Drop(connection);
            return;
        }
        connection.input.Commit(static_cast<std::size_t>(count));
        for (;;) {
            const std::ptrdiff_t length =
                connection.input.TakeFrame({frameBuffer_.get(), kFrameCapacity});
            if (length < 0) break;
            HandleFrame(connection, {frameBuffer_.get(), static_cast<std::size_t>(length)});
            if (connection.closed) return;
        }
        if (connection.input.Pending() == kFrameCapacity) {
            Drop(connection);  // a full buffer and still no ETX
            return;
        }
    }
}

void MessageServer::Send(Connection& connection, std::string_view frame)
{
    if (connection.closed) return;
    log_.Sent(connection.user, frame);
    if (connection.output.empty()) {
        // The common case: the socket takes the whole frame now.
        const ssize_t sent = send(connection.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            Drop(connection);
            return;
        }
        const std::size_t taken = sent < 0 ? 0 : static_cast<std::size_t>(sent);
        if (taken == frame.size()) return;
        frame.remove_prefix(taken);
    }
    connection.output.append(frame);
    if (connection.output.size() - connection.outputSent > kMaxQueuedOutput) {
        Drop(connection);
        return;
    }
    WatchWrite(connection, true);
}

void MessageServer::Flush(Connection& connection)
{
    while (connection.outputSent < connection.output.size()) {
        const ssize_t sent =
            send(connection.fd, connection.output.data() + connection.outputSent,
                 connection.output.size() - connection.outputSent, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) Drop(connection);
            return;
        }
        connection.outputSent += static_cast<std::size_t>(sent);
    }
    connection.output.clear();
    connection.outputSent = 0;
    WatchWrite(connection, false);
}

void MessageServer::WatchWrite(Connection& connection, bool watch)
{
    if (connection.writeWatched == watch) return;
    connection.writeWatched = watch;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | (watch ? EPOLLOUT : 0u);
    event.data.fd = connection.fd;
    epoll_ctl(epollFd_, EPOLL_CTL_MOD, connection.fd, &event);
}

void MessageServer::Drop(Connection& connection)
{
    if (connection.closed) return;
    connection.closed = true;
    if (User* user = FindUser(connection.user)) std::erase(user->sessions, &connection);
    // The descriptor stays open until the batch of events is done, so that
    // its number cannot be reused by a new client while later events of the
    // same batch still name it.
    dropped_.push_back(connection.fd);
}

void MessageServer::Reap()
{
    for (const int fd : dropped_) {
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        connections_.erase(fd);
    }
    dropped_.clear();
}

MessageServer::User* MessageServer::FindUser(std::string_view name)
{
    if (name.empty()) return nullptr;
    const auto found = users_.find(name);
    return found == users_.end() ? nullptr : &found->second;
}

void MessageServer::HandleFrame(Connection& connection, std::string_view frame)
{
    log_.Received(connection.user, frame);
    const wire::ClientFrame request = wire::ParseClientFrame(frame);
    const bool inSession = !connection.user.empty();
    switch (request.kind) {
    case wire::ClientFrame::Kind::Connect:
        if (!request.userName.empty()) Bind(connection, request.userName);
        break;
    case wire::ClientFrame::Kind::Message:
        // The session says who sends; the frame's own sender line is only
        // what the client believes its name to be.
        if (inSession) Post(connection.user, request.recipient, request.text, connection);
        break;
    case wire::ClientFrame::Kind::UserList:
        if (inSession) SendUserList(connection);
        break;
    case wire::ClientFrame::Kind::DeleteMessage:
        // Only from the session's own inbox: a client cannot delete what it
        // was never sent.
        if (inSession) FindUser(connection.user)->inbox.erase(request.messageId);
        break;
    case wire::ClientFrame::Kind::Ignored:
        if (options_.admin) HandleAdminFrame(connection, frame);
        break;
    }
}

void MessageServer::Bind(Connection& connection, std::string_view name)
{
    if (User* previous = FindUser(connection.user)) std::erase(previous->sessions, &connection);
    connection.user.assign(name);
    User& user = users_.try_emplace(connection.user).first->second;
    user.sessions.push_back(&connection);
    for (const auto& [id, message] : user.inbox) {
        Send(connection, wire::BuildMessageFrame(message.received, message.sender, id, message.text));
        if (connection.closed) return;
    }
}

void MessageServer::SendUserList(Connection& connection)
{
    std::vector<wire::UserEntry> entries;
    entries.reserve(users_.size());
    for (const auto& [name, user] : users_) {
        entries.push_back({name, static_cast<int>(std::min<std::size_t>(user.sessions.size(), 2))});
    }
    Send(connection, wire::BuildUserListFrame(entries.data(), entries.size()));
}

bool MessageServer::Post(std::string_view from, std::string_view to, std::string_view text,
                         Connection& replyTo)
{
    User* recipient = FindUser(to);
    if (recipient == nullptr) {
        Send(replyTo, wire::BuildErrorFrame(kNoSuchUser));
        return false;
    }
    // Ids are never reused. Two thousand million messages held in memory
    // would need far more than this server will ever have, so the counter
    // does not wrap in practice.
    const std::int32_t id = nextId_++;
    const StoredMessage& message =
        recipient->inbox.emplace(id, StoredMessage{Now(), std::string(from), std::string(text)})
            .first->second;
    const std::string frame = wire::BuildMessageFrame(message.received, message.sender, id, message.text);
    // A failed send drops its session and takes it out of the list we walk.
    const std::vector<Connection*> sessions = recipient->sessions;
    for (Connection* session : sessions) Send(*session, frame);
    return true;
}

bool MessageServer::HandleAdminFrame(Connection& connection, std::string_view frame)
{
    std::string_view source = frame;
    std::string_view keyword;
    std::string_view to;
    if (!wire::PopLine(source, keyword)) return false;

    if (keyword == kAdminSend) {
        std::string_view from;
        if (!wire::PopLine(source, from) || !wire::PopLine(source, to)) return false;
        if (!Post(from, to, source, connection)) return true;
    } else if (keyword == kAdminError || keyword == kAdminKick) {
        if (!wire::PopLine(source, to)) return false;
        User* user = FindUser(to);
        if (user == nullptr) {
            Send(connection, wire::BuildErrorFrame(kNoSuchUser));
            return true;
        }
        const std::vector<Connection*> sessions = user->sessions;
        if (keyword == kAdminError) {
            const std::string errorFrame = wire::BuildErrorFrame(source);
            for (Connection* session : sessions) Send(*session, errorFrame);
        } else {
            for (Connection* session : sessions) Drop(*session);
        }
    } else {
        return false;
    }
    Send(connection, kAdminOk);
    return true;
}

}  // namespace memotak

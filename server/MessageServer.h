// The Memotak message server: one thread, one epoll loop, every socket
// non-blocking. Users, sessions and messages are kept in memory only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "FrameAssembler.h"
#include "FrameLog.h"
#include "Protocol.h"

namespace memotak {

struct ServerOptions {
    std::string listenAddress = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    std::string portFile;    // receives the port number once listening
    std::vector<std::string> users;  // known from the start
    std::string logFile;
    bool admin = false;  // accept ADMSEND, ADMERROR and ADMKICK
};

class MessageServer {
public:
    explicit MessageServer(ServerOptions options);
    ~MessageServer();
    MessageServer(const MessageServer&) = delete;
    MessageServer& operator=(const MessageServer&) = delete;

    // Listens, announces the port, then serves until SIGINT or SIGTERM.
    // Returns the process's exit code.
    int Run();

private:
    // A request frame may be up to this long, STX to ETX; a client that sends
    // more without an ETX is not speaking the protocol and is dropped.
    static constexpr std::size_t kFrameCapacity = 65536;
    // A client that stops reading is dropped once this much waits for it.
    static constexpr std::size_t kMaxQueuedOutput = 16u << 20;

    struct Connection {
        int fd = -1;
        std::string user;  // the session's user; empty before CONNECT
        wire::FrameAssembler<kFrameCapacity> input;
        std::string output;  // bytes the socket has not taken yet
        std::size_t outputSent = 0;
        bool writeWatched = false;
        bool closed = false;  // dropped; the fd is closed after the current batch
    };

    struct StoredMessage {
        wire::Timestamp received;
        std::string sender;
        std::string text;
    };

    struct User {
        std::vector<Connection*> sessions;
        std::map<std::int32_t, StoredMessage> inbox;  // by id: delivery order
    };

    bool Listen();
    bool Announce() const;
    void Loop();

    void Accept();
    void Read(Connection& connection);
    void Flush(Connection& connection);
    void Send(Connection& connection, std::string_view frame);
    void Drop(Connection& connection);
    void Reap();
    void WatchWrite(Connection& connection, bool watch);

    void HandleFrame(Connection& connection, std::string_view frame);
    bool HandleAdminFrame(Connection& connection, std::string_view frame);
    void Bind(Connection& connection, std::string_view user);
    void SendUserList(Connection& connection);
    // Stores a message and delivers it to every session of `to`; an unknown
    // recipient is answered on `replyTo` with the error frame instead.
    bool Post(std::string_view from, std::string_view to, std::string_view text,
              Connection& replyTo);

    User* FindUser(std::string_view name);

    ServerOptions options_;
    FrameLog log_;
    int listenFd_ = -1;
    int epollFd_ = -1;
    int signalFd_ = -1;
    int spareFd_ = -1;  // given up to accept and refuse a client when out of fds
    std::uint16_t boundPort_ = 0;
    std::string boundAddress_;

    std::map<std::string, User, std::less<>> users_;  // sorted: the user list's order
    std::unordered_map<int, std::unique_ptr<Connection>> connections_;
    std::vector<int> dropped_;
    std::int32_t nextId_ = 1;
    std::unique_ptr<char[]> frameBuffer_;
};

}  // namespace memotak

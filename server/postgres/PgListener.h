// The PostgreSQL store's ear: a connection of its own that LISTENs on the
// channel where each node's commits name the recipients they stored for,
// its socket watched by the event loop (never blocking it to wait), so that
// a message stored through another node reaches its recipient's sessions
// here at once. A notification is only a wake-up; the messages are read
// from the table.
//
// Notifications can be lost without a word: a connection cut, or a pooler
// in transaction mode that forgets the LISTEN. So the connection checks
// itself (Check, about once a second) with a notification of its own that
// must come back within a few seconds, and when it does not, or the
// connection is gone, it is made again and told as a wake-up of everyone,
// for a catch-up read.
#pragma once

#include <libpq-fe.h>

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "EventLog.h"
#include "PgOpener.h"

namespace memotak {

class PgListener {
public:
    // `recipient` is whose inbox grew; empty when it may be anyone's.
    using WakeUp = std::function<void(std::string_view recipient)>;
    static constexpr const char* channel = "memotak_messages";
    // Recipients named in one notification at most; more are "anyone".
    static constexpr std::size_t maxNamed = 16;

    PgListener(asio::io_context& io, EventLog& events, std::string location, std::string node, WakeUp wake);
    ~PgListener();
    PgListener(const PgListener&) = delete;
    PgListener& operator=(const PgListener&) = delete;

    // Listens, or says why it cannot (Check tries again).
    bool Start();
    // The self-check; makes the connection again when it is gone or deaf.
    void Check();
    // Notifications sent by this backend (the store's own connection) are
    // of commits this node has delivered itself.
    void SetOwnBackend(int pid) { ownBackend_ = pid; }
    bool listening() const { return conn_ != nullptr; }

    // The payload that names `recipient`, and back (hex: any bytes of the
    // clients' code page travel in the database's text).
    static std::string Payload(std::string_view recipient);
    static bool FromPayload(std::string_view payload, std::string& recipient);

private:
    using Clock = std::chrono::steady_clock;

    bool Connect();
    void Watch();
    void OnReadable();
    void Lose(const std::string& why);

    asio::io_context& io_;
    EventLog& events_;
    std::string location_;
    std::string node_;
    WakeUp wake_;
    // Makes the listening connection step by step, as the store's own.
    PgOpener opener_;
    PGconn* conn_ = nullptr;
    std::unique_ptr<asio::posix::stream_descriptor> socket_;  // a dup of libpq's, so each closes its own
    int ownBackend_ = 0;
    bool lostTold_ = false;
    Clock::time_point nextAttempt_{};
    std::uint64_t pings_ = 0;
    bool pingPending_ = false;
    Clock::time_point pingSent_{};
};

}  // namespace memotak

// The PostgreSQL store's ear: a connection of its own that LISTENs on the
// channels where each node's commits name the recipients they stored for
// and the users and groups they changed, and where the administrator's
// orders for sessions go to every node, its socket watched by the event
// loop (never blocking it to wait), so that a message stored through
// another node reaches its recipient's sessions here at once, and a user
// made there is known here. A notification is only a wake-up; the messages
// and the directory are read from the tables.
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
#include <vector>

#include "EventLog.h"
#include "PgOpener.h"

namespace memotak {

class PgListener {
public:
    // `recipient` is whose inbox grew; empty when it may be anyone's.
    using WakeUp = std::function<void(std::string_view recipient)>;
    struct Handlers {
        WakeUp wake;
        MessageStore::DirectoryWake directory;
        MessageStore::SessionOrders orders;
        MessageStore::RateCharges charges;
        // True when the backend that sent a notification is a node's store
        // connection: any user of the database may NOTIFY on any channel,
        // and only the nodes may change the directory, order sessions or
        // charge rates. (A message's wake-up only makes a node read.)
        std::function<bool(int backend)> fromNode;
    };
    static constexpr const char* channel = "memotak_messages";
    static constexpr const char* directoryChannel = "memotak_directory";
    static constexpr const char* ordersChannel = "memotak_sessions";
    static constexpr const char* ratesChannel = "memotak_rates";
    // One notification's payload of rate charges at most, and the most a
    // turn sends (more are let go: the other servers then count less).
    static constexpr std::size_t chargesPayloadBytes = 7000;
    static constexpr std::size_t maxChargePayloads = 8;
    // Recipients (users, groups) named in one turn's notifications at most;
    // more are "anyone" ("anything").
    static constexpr std::size_t maxNamed = 16;
    // A notification's payload is shorter than 8000 bytes: an order's text,
    // in hex beside the longest user name, fits in this.
    static constexpr std::size_t orderTextBytes = 3900;

    PgListener(asio::io_context& io, EventLog& events, std::string location, std::string node, Handlers handlers);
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
    // A directory change's payload: "u" or "g" and the name in hex; any
    // other is "anything".
    static std::string DirectoryPayload(const DirectoryChange& change);
    static DirectoryChange FromDirectoryPayload(std::string_view payload);
    // An order's: "k" and the user in hex; "e", the user, "." and the
    // text; or "s", the user, ".", the server and "." and the count; false
    // for one that is none of them.
    static std::string OrderPayload(const SessionOrder& order);
    static bool FromOrderPayload(std::string_view payload, SessionOrder& order);
    // Charges: entries "u", "a", "n", "h" or "r" (a user's messages, an
    // address's, an address's new users, bytes a sender holds more or
    // less), the key in hex, ":" and the count, each ended by ",". What
    // does not parse is left out.
    static std::string ChargeEntry(const RateCharge& charge);
    static std::vector<RateCharge> FromChargesPayload(std::string_view payload);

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
    Handlers handlers_;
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

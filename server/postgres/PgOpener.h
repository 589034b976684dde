// How the PostgreSQL store's connection is made and readied: the
// connection's defaults (the location may override them), made while the
// caller waits at the start or step by step without waiting when it is
// made again on the event loop, the session's
// settings, the advisory lock that makes the database one server's, and
// the schema checked, made or brought up to date, and the counters read.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MessageStore.h"

namespace memotak {

class PgOpener {
public:
    using OpenResult = MessageStore::OpenResult;
    using OpenStatus = MessageStore::OpenStatus;
    using Clock = std::chrono::steady_clock;

    PgOpener() = default;
    ~PgOpener();
    PgOpener(const PgOpener&) = delete;
    PgOpener& operator=(const PgOpener&) = delete;

    void SetLocation(const std::string& location) { location_ = location; }
    const std::string& Location() const { return location_; }
    // What the database server's list of sessions calls the connection.
    void SetApplicationName(const std::string& name) { application_ = name; }

    // Where the store's counters stand in the database.
    struct Counters {
        std::int64_t nextId = 1;
        std::int64_t nextOrder = 1;
        std::int64_t reuseFrom = 1;
    };

    // A connection to the location, made while the caller waits, readied
    // and holding the lock. `conn` gets it even when it fails (it tells
    // why); the caller finishes it.
    OpenResult Connect(PGconn*& conn);

    // A connection made step by step, for the event loop: each call starts
    // one when none is under way, then takes it as far as the hosts'
    // answers let it go within `patience` (none: only what has already
    // come), each host of the location in turn and each given its
    // connect_timeout. Nothing while it is under way; then the connection
    // in `conn`, readied and holding the lock (the caller finishes it, also
    // when readying it failed), or why none was made.
    std::optional<OpenResult> ConnectStep(PGconn*& conn, Clock::duration patience = {});
    bool Connecting() const { return connecting_; }

    // The schema of the connection's database checked, and made or
    // migrated, in one transaction.
    static OpenResult Prepare(PGconn* conn);
    // False, with why in `error`, when they cannot be read or are missing.
    static bool ReadCounters(PGconn* conn, Counters& counters, std::string& error);

private:
    using HostParams = std::vector<std::pair<std::string, std::string>>;

    // The session's settings and the lock, on a connection just made.
    OpenResult Ready(PGconn* conn);
    OpenResult TakeLock(PGconn* conn);
    // The location as one set of parameters per host.
    bool PlanHosts();
    void StartHost();
    void NextHost(std::string why);
    static OpenResult Migrate(PGconn* conn, std::int64_t from);

    std::string location_;
    std::string application_ = "memotak-server";
    // The connection under way without waiting.
    bool connecting_ = false;
    std::vector<HostParams> hosts_;
    std::size_t host_ = 0;                       // the host of attempt_
    PGconn* attempt_ = nullptr;
    PostgresPollingStatusType polling_ = PGRES_POLLING_FAILED;
    std::optional<Clock::time_point> hostDeadline_;
    std::string attemptError_;                   // what the hosts tried so far said
};

}  // namespace memotak

// How the PostgreSQL store's connection is made and readied: the
// connection's defaults (the location may override them), the session's
// settings, the advisory lock that makes the database one server's, and
// the schema checked, made or brought up to date, and the counters read.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <string>

#include "MessageStore.h"

namespace memotak {

class PgOpener {
public:
    using OpenResult = MessageStore::OpenResult;
    using OpenStatus = MessageStore::OpenStatus;

    void SetLocation(const std::string& location) { location_ = location; }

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

    // The schema of the connection's database checked, and made or
    // migrated, in one transaction.
    static OpenResult Prepare(PGconn* conn);
    // False, with why in `error`, when they cannot be read or are missing.
    static bool ReadCounters(PGconn* conn, Counters& counters, std::string& error);

private:
    OpenResult TakeLock(PGconn* conn);
    static OpenResult Migrate(PGconn* conn, std::int64_t from);

    std::string location_;
    int backendPid_ = 0;         // the server process of the connection we hold or last held
    std::string backendServer_;  // its host and port
};

}  // namespace memotak

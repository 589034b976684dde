// How the SQLite store's file is opened and made ready: refused when it or
// its directory is read-only, made private when new, checked for being ours,
// of a version this server knows and with its pages intact, migrated, locked
// for this server alone, switched to WAL with full syncs, and its counters
// read.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "MessageStore.h"

namespace memotak {

class SqliteOpener {
public:
    using OpenResult = MessageStore::OpenResult;
    using OpenStatus = MessageStore::OpenStatus;

    // Where the store's counters stand in the file.
    struct Counters {
        std::int64_t nextId = 1;
        std::int64_t nextOrder = 1;
        std::int64_t reuseFrom = 1;
    };

    static bool IsReadOnly(const std::string& path);
    static void CreatePrivately(const std::string& path);

    explicit SqliteOpener(sqlite3* db) : db_(db) {}

    // The file open in `db` made ready; its counters in `counters` when it is.
    OpenResult Prepare(Counters& counters);

private:
    OpenResult CheckIntact();
    bool Migrate(std::int64_t from);
    bool CheckSynchronous();
    bool Exec(const char* sql);

    sqlite3* db_;
    std::string lastError_;
};

}  // namespace memotak

#include "SqliteOpener.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "SqliteSchema.h"
#include "SqliteStatement.h"

namespace memotak {

// WAL needs to write the file and to make its log beside it.
bool SqliteOpener::IsReadOnly(const std::string& path)
{
    if (path == ":memory:" || access(path.c_str(), F_OK) != 0) return false;
    const std::string::size_type slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
    return access(path.c_str(), W_OK) != 0 || access(directory.c_str(), W_OK) != 0;
}

// Every message's text is in the file: a new database is the server's
// alone (SQLite gives its journal the same mode).
void SqliteOpener::CreatePrivately(const std::string& path)
{
    if (path == ":memory:") return;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}

SqliteOpener::OpenResult SqliteOpener::Prepare(Counters& counters)
{
    // An exclusive lock for as long as this server runs: a second server on
    // the same file is refused at its start instead of sharing the ids. It
    // also keeps WAL's index in memory, so no -shm file is needed.
    Exec("PRAGMA locking_mode=EXCLUSIVE");
    sqlite3_busy_timeout(db_, 0);
    int status = SQLITE_OK;
    const std::int64_t applicationId = QueryInteger(db_, "PRAGMA application_id", status);
    if ((status & 0xFF) == SQLITE_NOTADB) return {OpenStatus::NotOurs, "not an SQLite database"};
    if ((status & 0xFF) == SQLITE_BUSY || (status & 0xFF) == SQLITE_LOCKED) {
        return {OpenStatus::Locked, "in use by another server"};
    }
    if (status != SQLITE_OK) return {OpenStatus::CannotOpen, sqlite3_errmsg(db_)};
    const std::int64_t tables = QueryInteger(db_, "SELECT count(*) FROM sqlite_schema", status);
    if ((status & 0xFF) == SQLITE_CORRUPT) return {OpenStatus::Damaged, sqlite3_errmsg(db_)};
    const bool fresh = applicationId == 0 && tables == 0;
    if (!fresh && applicationId != storeApplicationId) {
        return {OpenStatus::NotOurs, "an SQLite database of another program"};
    }
    const std::int64_t version = fresh ? 0 : QueryInteger(db_, "PRAGMA user_version", status);
    if (!fresh && (version < 1 || version > SchemaVersion())) {
        return {OpenStatus::NotOurs, "a Memotak database of version " + std::to_string(version) +
                                         ", which this server does not know"};
    }
    if (sqlite3_db_readonly(db_, "main") == 1) return {OpenStatus::ReadOnly, "the file is read-only"};
    if (!fresh) {
        if (OpenResult intact = CheckIntact(); intact.status != OpenStatus::Ready) return intact;
    }

    // Taking the write lock now tells a second server apart from a broken file.
    if (!Exec("BEGIN IMMEDIATE")) {
        const int code = sqlite3_extended_errcode(db_) & 0xFF;
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return {OpenStatus::Locked, "in use by another server"};
        if (code == SQLITE_READONLY) return {OpenStatus::ReadOnly, lastError_};
        return {OpenStatus::CannotOpen, lastError_};
    }
    if (version < SchemaVersion() && !Migrate(version)) {
        const int code = sqlite3_extended_errcode(db_) & 0xFF;
        Exec("ROLLBACK");
        return {code == SQLITE_READONLY ? OpenStatus::ReadOnly : OpenStatus::CannotOpen, lastError_};
    }
    if (!Exec("COMMIT")) return {OpenStatus::CannotOpen, lastError_};
    // WAL: a commit appends to the log instead of rewriting pages; FULL syncs
    // it, so a committed message survives a power cut as well as a kill.
    SqliteStatement journal(db_, "PRAGMA journal_mode=WAL");
    if (journal.Step() != SQLITE_ROW || (journal.Bytes(0) != "wal" && journal.Bytes(0) != "memory")) {
        const int code = sqlite3_extended_errcode(db_) & 0xFF;
        if (code == SQLITE_READONLY) return {OpenStatus::ReadOnly, sqlite3_errmsg(db_)};
        if (code == SQLITE_BUSY) return {OpenStatus::Locked, "in use by another server"};
        return {OpenStatus::CannotOpen, std::string("cannot switch to WAL: ") + sqlite3_errmsg(db_)};
    }
    if (!CheckSynchronous()) return {OpenStatus::CannotOpen, "synchronous=FULL did not take effect"};
    counters.nextId = QueryInteger(db_, "SELECT value FROM counters WHERE name='next_id'", status);
    if (status != SQLITE_OK || counters.nextId < 1) return {OpenStatus::NotOurs, "its id counter is missing"};
    counters.nextOrder = QueryInteger(db_, "SELECT value FROM counters WHERE name='next_order'", status);
    if (status != SQLITE_OK || counters.nextOrder < 1) return {OpenStatus::NotOurs, "its order counter is missing"};
    // Where the search for free ids stands, once the range is spent.
    const std::int64_t reuseFrom = QueryInteger(db_, "SELECT value FROM counters WHERE name='reuse_from'", status);
    counters.reuseFrom = std::max<std::int64_t>(reuseFrom, 1);
    return {};
}

SqliteOpener::OpenResult SqliteOpener::CheckIntact()
{
    // Every page's structure, in one pass over the file; a damaged page
    // would otherwise lose messages silently on the first read of it.
    SqliteStatement check(db_, "PRAGMA quick_check(5)");
    std::string findings;
    int status = SQLITE_ROW;
    while (check.ok() && (status = check.Step()) == SQLITE_ROW) {
        const std::string line = check.Bytes(0);
        if (line == "ok") continue;
        findings += (findings.empty() ? "" : "; ") + line;
    }
    if (!check.ok() || status != SQLITE_DONE) {
        const int code = sqlite3_extended_errcode(db_) & 0xFF;
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return {OpenStatus::Locked, "in use by another server"};
        if (findings.empty()) findings = sqlite3_errmsg(db_);
    }
    if (findings.empty()) return {};
    return {OpenStatus::Damaged, findings};
}

bool SqliteOpener::Migrate(std::int64_t from)
{
    if (from == 0) {
        const std::string mark = "PRAGMA application_id=" + std::to_string(storeApplicationId);
        if (!Exec(mark.c_str())) return false;
    }
    if (!Exec("CREATE TABLE IF NOT EXISTS migrations(version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)")) {
        return false;
    }
    for (const SchemaMigration& migration : SchemaMigrations()) {
        if (migration.version <= from) continue;
        const std::string record = "INSERT INTO migrations VALUES(" + std::to_string(migration.version) +
                                   ", strftime('%s', 'now')); PRAGMA user_version=" +
                                   std::to_string(migration.version);
        if (!Exec(migration.sql) || !Exec(record.c_str())) return false;
    }
    return true;
}

bool SqliteOpener::CheckSynchronous()
{
    Exec("PRAGMA synchronous=FULL");
    int status = SQLITE_OK;
    constexpr std::int64_t full = 2;
    return QueryInteger(db_, "PRAGMA synchronous", status) == full && status == SQLITE_OK;
}

bool SqliteOpener::Exec(const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    lastError_ = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
}

}  // namespace memotak

/*
 * Keeps users, messages and the id counter in one SQLite database, reached through a single
 * connection. Open must succeed first: it tells the server's own files from others, then creates
 * or loads the schema. Each write goes through BeginTurn, which opens a transaction unless one is
 * under way, and CommitTurn ends it together with the id counter. Two counters tie this together:
 * nextId_ runs ahead as messages are added, while committedNextId_ marks what is durable, limits
 * what Inbox returns, and is what nextId_ falls back to when a turn is lost.
 */
#include "MessageStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <limits>

namespace memotak {

namespace {

// "Memo" in ASCII: marks a database as this server's own.
constexpr std::int64_t storeApplicationId = 0x4D656D6F;
constexpr std::int64_t schemaVersion = 1;
// AddMessage still gives out 2147483647; nextId_ then holds 2147483648, which fits its 64 bits,
// and the next call returns IdsSpent.
constexpr std::int64_t lastId = std::numeric_limits<std::int32_t>::max();

// A null deleted_at means the message is live, and the partial index holds just those rows, in the
// order Inbox reads them. The next id has a row of its own because purging may remove the highest
// message, so max(id) could give an id twice.
constexpr const char* schema = R"sql(
CREATE TABLE users(
    name BLOB PRIMARY KEY,
    self_made INTEGER NOT NULL,
    last_seen INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE messages(
    id INTEGER PRIMARY KEY,
    recipient BLOB NOT NULL,
    sender BLOB NOT NULL,
    stamp TEXT NOT NULL,
    body BLOB NOT NULL,
    deleted_at INTEGER
);
CREATE INDEX messages_inbox ON messages(recipient, id) WHERE deleted_at IS NULL;
CREATE TABLE counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO counters VALUES('next_id', 1);
)sql";

// A returned 0 may be a real value or a failure, so callers that care must look at status. A query
// without a row leaves SQLITE_DONE there, which also counts as not OK.
std::int64_t QueryInteger(sqlite3* db, const char* sql, int& status)
{
    SqliteStatement statement(db, sql);
    if (!statement.ok()) {
        status = sqlite3_errcode(db);
        return 0;
    }
    status = statement.Step();
    const std::int64_t value = status == SQLITE_ROW ? statement.Integer(0) : 0;
    if (status == SQLITE_ROW) status = SQLITE_OK;
    return value;
}

// WAL needs to write the file and to make its log beside it.
bool IsReadOnly(const std::string& path)
{
    // A file that does not exist yet is not read-only: it is about to be created.
    if (path == ":memory:" || access(path.c_str(), F_OK) != 0) return false;
    const std::string::size_type slash = path.rfind('/');
    // The directory of "data/a.db" is "data", that of "a.db" is ".", and for "/a.db" the max keeps
    // one character, giving "/" instead of an empty name.
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
    return access(path.c_str(), W_OK) != 0 || access(directory.c_str(), W_OK) != 0;
}

// Every message's text is in the file: a new database is the server's
// alone (SQLite gives its journal the same mode).
void CreatePrivately(const std::string& path)
{
    if (path == ":memory:") return;
    // O_EXCL leaves an existing file and its mode alone. Failure is ignored here, since SQLite's
    // own open follows and reports it; an empty file counts as a new database.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}

}  // namespace

MessageStore::MessageStore() = default;

MessageStore::~MessageStore()
{
    // A turn still open is committed, not dropped. The cached statements must go before
    // sqlite3_close, which refuses to close a connection that still has prepared statements.
    if (inTurn_) CommitTurn();
    insertMessage_.reset();
    markDeleted_.reset();
    inbox_.reset();
    addUser_.reset();
    touchUser_.reset();
    saveNextId_.reset();
    sqlite3_close(db_);
}

MessageStore::OpenResult MessageStore::Open(const std::string& path, std::uint64_t maxBytes)
{
    if (IsReadOnly(path)) return {OpenStatus::ReadOnly, "the file or its directory is read-only"};
    CreatePrivately(path);
    // NOMUTEX leaves out SQLite's own locking, so the connection must not be used by two threads
    // at once.
    const int opened = sqlite3_open_v2(path.c_str(), &db_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                       nullptr);
    if (opened != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails; it carries the message and
        // is closed by the destructor.
        return {OpenStatus::CannotOpen, db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(opened)};
    }
    // From here on error codes carry detail in their upper bits, so comparisons with a primary
    // code mask with 0xFF: 261 (SQLITE_BUSY_RECOVERY) becomes 5 (SQLITE_BUSY).
    sqlite3_extended_result_codes(db_, 1);
    OpenResult result = Prepare();
    if (result.status == OpenStatus::Ready && maxBytes != 0) {
        int status = SQLITE_OK;
        const std::int64_t pageSize = QueryInteger(db_, "PRAGMA page_size", status);
        // The cap is in whole pages, rounded down: 1073741824 bytes at 4096 a page give 262144.
        // SQLite does not keep it in the file, so it is set at each open.
        const std::string limit = "PRAGMA max_page_count=" + std::to_string(maxBytes / pageSize);
        QueryInteger(db_, limit.c_str(), status);
    }
    return result;
}

// The order matters: the file is identified by reads alone, so another program's database is
// turned away before anything is written to it.
MessageStore::OpenResult MessageStore::Prepare()
{
    // An exclusive lock for as long as this server runs: a second server on
    // the same file is refused at its start instead of sharing the ids. It
    // also keeps WAL's index in memory, so no -shm file is needed.
    Exec("PRAGMA locking_mode=EXCLUSIVE");
    sqlite3_busy_timeout(db_, 0);
    int status = SQLITE_OK;
    // This is the first real read of the file, so a foreign format or another server's lock shows
    // up here and not at the open.
    const std::int64_t applicationId = QueryInteger(db_, "PRAGMA application_id", status);
    if ((status & 0xFF) == SQLITE_NOTADB) return {OpenStatus::NotOurs, "not an SQLite database"};
    if ((status & 0xFF) == SQLITE_BUSY || (status & 0xFF) == SQLITE_LOCKED) {
        return {OpenStatus::Locked, "in use by another server"};
    }
    if (status != SQLITE_OK) return {OpenStatus::CannotOpen, sqlite3_errmsg(db_)};
    const std::int64_t tables = QueryInteger(db_, "SELECT count(*) FROM sqlite_schema", status);
    // Another program's database often has application id 0 too; having tables is what keeps it
    // from being taken for a new file.
    const bool fresh = applicationId == 0 && tables == 0;
    if (!fresh && applicationId != storeApplicationId) {
        return {OpenStatus::NotOurs, "an SQLite database of another program"};
    }
    if (!fresh && QueryInteger(db_, "PRAGMA user_version", status) != schemaVersion) {
        return {OpenStatus::NotOurs, "a Memotak database of another version"};
    }
    if (sqlite3_db_readonly(db_, "main") == 1) return {OpenStatus::ReadOnly, "the file is read-only"};

    // Taking the write lock now tells a second server apart from a broken file.
    if (!Exec("BEGIN IMMEDIATE")) {
        const int code = sqlite3_extended_errcode(db_) & 0xFF;
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return {OpenStatus::Locked, "in use by another server"};
        if (code == SQLITE_READONLY) return {OpenStatus::ReadOnly, lastError_};
        return {OpenStatus::CannotOpen, lastError_};
    }
    // Schema and marks are written inside the transaction begun above, so a crash leaves either an
    // empty file or a complete one. The error code is read before ROLLBACK replaces it.
    if (fresh && !CreateSchema()) {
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
    Exec("PRAGMA synchronous=FULL");
    nextId_ = committedNextId_ = QueryInteger(db_, "SELECT value FROM counters WHERE name='next_id'", status);
    if (status != SQLITE_OK || nextId_ < 1) return {OpenStatus::NotOurs, "its id counter is missing"};
    return {};
}

bool MessageStore::CreateSchema()
{
    const std::string marks = "PRAGMA application_id=" + std::to_string(storeApplicationId) +
                              "; PRAGMA user_version=" + std::to_string(schemaVersion);
    return Exec(schema) && Exec(marks.c_str());
}

bool MessageStore::Exec(const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    lastError_ = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
}

// The SQL is used just the first time a slot is filled, so a slot must always be passed the same
// text.
SqliteStatement& MessageStore::Statement(std::unique_ptr<SqliteStatement>& slot, const char* sql)
{
    if (!slot) slot = std::make_unique<SqliteStatement>(db_, sql);
    return *slot;
}

bool MessageStore::BeginTurn()
{
    if (inTurn_) return true;
    if (!Exec("BEGIN")) return false;
    inTurn_ = true;
    return true;
}

// Returns false every time, so that `Run() || Fail()` records the message and yields the result at
// once. Call it before any other SQLite call replaces the message.
bool MessageStore::Fail()
{
    lastError_ = sqlite3_errmsg(db_);
    return false;
}

// Some errors, such as a full disk, make SQLite roll back by itself; autocommit is then on again
// while inTurn_ still says a turn is open.
bool MessageStore::TurnLost() const { return inTurn_ && sqlite3_get_autocommit(db_) != 0; }

void MessageStore::Rollback()
{
    // With no transaction left, ROLLBACK would itself fail and overwrite the lastError_ that tells
    // the cause.
    if (sqlite3_get_autocommit(db_) == 0) Exec("ROLLBACK");
    inTurn_ = false;
    nextId_ = committedNextId_;
}

bool MessageStore::CommitTurn()
{
    if (!inTurn_) return true;
    if (TurnLost()) {
        Rollback();
        return false;
    }
    // The counter commits with the messages it numbered. From 10, three messages take 10 to 12 and
    // 13 is saved; if the commit fails, nextId_ returns to 10.
    if (nextId_ != committedNextId_) {
        SqliteStatement& save = Statement(saveNextId_, "UPDATE counters SET value=?1 WHERE name='next_id'");
        if (!save.Bind(1, nextId_).Run()) {
            Fail();
            Rollback();
            return false;
        }
    }
    if (!Exec("COMMIT")) {
        Rollback();
        return false;
    }
    inTurn_ = false;
    committedNextId_ = nextId_;
    ++commits_;
    return true;
}

std::vector<StoredUser> MessageStore::LoadUsers()
{
    SqliteStatement query(db_,
                          "SELECT u.name, u.self_made, u.last_seen,"
                          " (SELECT count(*) FROM messages m WHERE m.recipient=u.name AND m.deleted_at IS NULL)"
                          " FROM users u");
    std::vector<StoredUser> users;
    while (query.Step() == SQLITE_ROW) {
        users.push_back({query.Bytes(0), query.Integer(1) != 0, query.Integer(2),
                         static_cast<std::size_t>(query.Integer(3))});
    }
    return users;
}

bool MessageStore::AddUser(std::string_view name, bool selfMade, std::int64_t now)
{
    if (!BeginTurn()) return false;
    // For a known name last_seen stays as it was, and self_made can fall from 1 to 0 but not rise:
    // min(1, 0) is 0, and so is a later min(0, 1).
    SqliteStatement& add = Statement(
        addUser_, "INSERT INTO users VALUES(?1, ?2, ?3) ON CONFLICT(name) DO UPDATE SET"
                  " self_made=min(self_made, excluded.self_made)");
    return add.Bind(1, name).Bind(2, selfMade ? 1 : 0).Bind(3, now).Run() || Fail();
}

bool MessageStore::TouchUser(std::string_view name, std::int64_t now)
{
    if (!BeginTurn()) return false;
    SqliteStatement& touch = Statement(touchUser_, "UPDATE users SET last_seen=?2 WHERE name=?1");
    // A name that is not in the table changes no row and still returns true.
    return touch.Bind(1, name).Bind(2, now).Run() || Fail();
}

bool MessageStore::RemoveUser(std::string_view name)
{
    if (!BeginTurn()) return false;
    SqliteStatement remove(db_, "DELETE FROM users WHERE name=?1");
    return remove.Bind(1, name).Run() || Fail();
}

MessageStore::AddStatus MessageStore::AddMessage(std::string_view recipient, const StoredMessage& message,
                                                 std::int32_t& id)
{
    if (nextId_ > lastId) return AddStatus::IdsSpent;
    if (!BeginTurn()) return AddStatus::Failed;
    SqliteStatement& insert = Statement(insertMessage_, "INSERT INTO messages VALUES(?1, ?2, ?3, ?4, ?5, NULL)");
    insert.Bind(1, nextId_).Bind(2, recipient).Bind(3, message.sender).Bind(4, message.stamp).Bind(5, message.text);
    if (!insert.Run()) {
        Fail();
        return AddStatus::Failed;
    }
    // The id advances just after a successful insert, so a failed one leaves no gap.
    id = static_cast<std::int32_t>(nextId_++);
    return AddStatus::Stored;
}

bool MessageStore::MarkDeleted(std::string_view recipient, std::int32_t id, std::int64_t now)
{
    if (!BeginTurn()) return false;
    SqliteStatement& mark = Statement(
        markDeleted_, "UPDATE messages SET deleted_at=?3 WHERE id=?1 AND recipient=?2 AND deleted_at IS NULL");
    if (!mark.Bind(1, id).Bind(2, recipient).Bind(3, now).Run()) return Fail();
    // False also means that there was nothing to delete: an unknown id, another recipient's
    // message, or one already deleted, whose first deletion time stays.
    return sqlite3_changes(db_) > 0;
}

std::vector<StoredMessage> MessageStore::Inbox(std::string_view recipient, std::int32_t afterId, std::size_t limit)
{
    // Only below the committed id: a message of the open turn is not yet
    // durable and must not reach anyone.
    SqliteStatement& query = Statement(
        inbox_, "SELECT id, sender, stamp, body FROM messages WHERE recipient=?1 AND deleted_at IS NULL"
                " AND id>?2 AND id<?3 ORDER BY id LIMIT ?4");
    // With afterId 5 and committedNextId_ 9, ids 6 to 8 qualify. To go on, a caller passes the
    // last id it got.
    query.Bind(1, recipient).Bind(2, afterId).Bind(3, committedNextId_).Bind(4, static_cast<std::int64_t>(limit));
    std::vector<StoredMessage> messages;
    while (query.Step() == SQLITE_ROW) {
        messages.push_back({static_cast<std::int32_t>(query.Integer(0)), query.Bytes(1), query.Bytes(2),
                            query.Bytes(3)});
    }
    query.Reset();
    return messages;
}

std::int64_t MessageStore::PurgeDeleted(std::int64_t deletedBefore)
{
    if (!BeginTurn()) return -1;
    SqliteStatement purge(db_, "DELETE FROM messages WHERE deleted_at IS NOT NULL AND deleted_at<=?1");
    // Fail() returns false, so a failure gives -1, distinct from 0 for nothing to purge.
    if (!purge.Bind(1, deletedBefore).Run()) return Fail() ? 0 : -1;
    return sqlite3_changes(db_);
}

std::unique_ptr<StoreBackup> MessageStore::StartBackup(const std::string& path, std::string& error)
{
    if (path.empty() || path.front() != '/') {
        error = "the backup file must be given as an absolute path";
        return nullptr;
    }
    // Made here, so that the copy is new, the server's own and private.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot make " + path + ": " + std::strerror(errno) + (errno == EEXIST ? " (never overwritten)" : "");
        return nullptr;
    }
    close(fd);
    auto backup = std::make_unique<StoreBackup>(db_, path);
    if (!backup->error().empty()) {
        error = backup->error();
        return nullptr;
    }
    return backup;
}

std::int64_t MessageStore::StoredMessages()
{
    int status = SQLITE_OK;
    // Counts messages of the open turn too, unlike Inbox.
    return QueryInteger(db_, "SELECT count(*) FROM messages WHERE deleted_at IS NULL", status);
}

}  // namespace memotak

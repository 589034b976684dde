/*
 * Keeps users, messages, groups and sign-on records in one SQLite database. Writes gather in a
 * turn, a transaction that the first write opens through BeginTurn and CommitTurn ends; until then
 * nothing is durable. The counters for ids and storing order live in memory twice, as working
 * values that move with the turn and as committed values that Rollback goes back to. A batch is a
 * savepoint inside a turn with its own saved counters. Open has to succeed before the other calls,
 * and long jobs such as EmptyInbox and Purge run in slices that a cursor links.
 */
#include "SqliteStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <limits>

#include "MessageIds.h"
#include "SqliteOpener.h"
#include "WalCheck.h"

namespace memotak {

namespace {

// What a message counts against its sender: the length of its text plus a fixed part,
// HeldBytes(""), which stays counted after the text is emptied. Purge gives back the same two
// parts, so the sums agree.
std::string HeldSum() { return "sum(length(body) + " + std::to_string(MessageStore::HeldBytes("")) + ")"; }

}  // namespace

SqliteStore::SqliteStore() = default;

SqliteStore::~SqliteStore()
{
    // Every way out of CommitTurn clears inTurn_, by committing or by rolling back, so the mark is
    // closed with the counter that is really in the database.
    if (inTurn_) CommitTurn();
    // A clean stop: the next start may go on with the counter as it is.
    if (!inTurn_ && db_ != nullptr) idMark_.Close(committedNextId_);
    // Statements still alive would make sqlite3_close refuse with SQLITE_BUSY and leave the
    // connection open, so the cached ones are finalized first.
    for (auto* slot : {&insertMessage_, &markDeleted_, &inbox_, &addUser_, &touchUser_, &markUsed_, &saveCounters_,
                       &freeId_, &loadSignOn_, &saveSignOn_}) {
        slot->reset();
    }
    sqlite3_close(db_);
}

// The order matters: the read-only check and the private creation work on the path before SQLite
// touches it, the log is examined before SQLite replays it, and the id mark is compared only after
// Prepare has read the counters.
SqliteStore::OpenResult SqliteStore::Open(const std::string& path, std::uint64_t maxBytes)
{
    if (SqliteOpener::IsReadOnly(path)) return {OpenStatus::ReadOnly, "the file or its directory is read-only"};
    SqliteOpener::CreatePrivately(path);
    // Before SQLite replays the log, which it does without telling what it
    // dropped.
    const WalFindings log = path == ":memory:" ? WalFindings{} : CheckWal(path + "-wal");
    // SQLITE_OPEN_NOMUTEX leaves out SQLite's own lock on the connection, so two threads must not
    // use this store at the same time.
    const int opened = sqlite3_open_v2(path.c_str(), &db_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                       nullptr);
    // A failed open usually still yields a handle, which holds the better message and is closed by
    // the destructor. Without one, only the code can be turned into text.
    if (opened != SQLITE_OK) {
        return {OpenStatus::CannotOpen, db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(opened)};
    }
    sqlite3_extended_result_codes(db_, 1);
    SqliteOpener::Counters counters;
    OpenResult result = SqliteOpener(db_).Prepare(counters);
    if (result.status == OpenStatus::Ready) {
        // Working and committed values start equal; CommitTurn takes a difference between them as
        // the sign that the counters need saving.
        nextId_ = committedNextId_ = counters.nextId;
        nextOrder_ = committedNextOrder_ = counters.nextOrder;
        reuseFrom_ = committedReuseFrom_ = counters.reuseFrom;
        if (std::string warning = WalWarning(path + "-wal", log); !warning.empty()) {
            result.warnings.push_back(std::move(warning));
        }
        if (path != ":memory:") {
            std::string error;
            std::int64_t next = nextId_;
            if (!idMark_.Open(path + "-ids", next, error)) return {OpenStatus::CannotOpen, error};
            // The higher of the two positions wins. With 500 in the database and 800 in the mark,
            // ids go on at 800, since 500 to 799 may already be known to clients. The cap
            // lastMessageId + 1 is the value that means the range is spent, as reusingIds tests.
            // The raised value reaches the counters table with the next turn that changes a
            // counter.
            if (next > nextId_) {
                result.notes.push_back("message ids go on at " + std::to_string(std::min(next, lastMessageId + 1)) +
                                       " instead of " + std::to_string(nextId_) +
                                       ": ids up to there may have reached clients before the database was "
                                       "restored, its log damaged or the server stopped without closing it");
                nextId_ = committedNextId_ = std::min(next, lastMessageId + 1);
            }
        }
    }
    if (result.status == OpenStatus::Ready && maxBytes != 0) {
        int status = SQLITE_OK;
        // The limit is set in whole pages, rounded down: 10,000,000 bytes with pages of 4096 allow
        // 2441 pages. Once they are used up, writes fail with SQLITE_FULL. A maxBytes of 0 sets no
        // limit.
        const std::int64_t pageSize = QueryInteger(db_, "PRAGMA page_size", status);
        const std::string limit = "PRAGMA max_page_count=" + std::to_string(maxBytes / pageSize);
        QueryInteger(db_, limit.c_str(), status);
    }
    return result;
}

bool SqliteStore::Exec(const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    lastError_ = message != nullptr ? message : sqlite3_errmsg(db_);
    // sqlite3_exec allocates the message, so it is freed here after its text has been copied;
    // freeing null does nothing.
    sqlite3_free(message);
    return false;
}

SqliteStatement& SqliteStore::Statement(std::unique_ptr<SqliteStatement>& slot, const char* sql)
{
    // The text is compiled on first use only. Later calls ignore `sql`, so a slot must be used
    // with the same text everywhere. A new slot also belongs in the destructor's list.
    if (!slot) slot = std::make_unique<SqliteStatement>(db_, sql);
    return *slot;
}

bool SqliteStore::BeginTurn()
{
    // Each writing method calls this first, so any number of writes share one transaction and one
    // commit.
    if (inTurn_) return true;
    if (!Exec("BEGIN")) return false;
    inTurn_ = true;
    return true;
}

bool SqliteStore::Fail()
{
    // SQLite keeps only the latest error of the connection, so this has to run before another call
    // on it replaces the message. It returns false so that callers can end with `|| Fail()`.
    lastError_ = sqlite3_errmsg(db_);
    return false;
}

// SQLite leaves autocommit mode at BEGIN. Finding it back on during a turn means that the
// transaction is already rolled back, by SQLite itself after an error such as a full disk, or by
// EndBatch.
bool SqliteStore::TurnLost() const { return inTurn_ && sqlite3_get_autocommit(db_) != 0; }

void SqliteStore::Rollback()
{
    // A ROLLBACK without a transaction is an error and would overwrite lastError_, which still
    // holds the reason for the failure.
    if (sqlite3_get_autocommit(db_) == 0) Exec("ROLLBACK");
    inTurn_ = false;
    // The counters go back with the rows. Otherwise the dropped turn would leave gaps, and the
    // next save would write positions for messages that do not exist.
    nextId_ = committedNextId_;
    nextOrder_ = committedNextOrder_;
    reuseFrom_ = committedReuseFrom_;
}

// Three steps in a fixed order: reserve the ids in the mark, save the counters inside the
// transaction, commit. A failure in any of them drops the whole turn, so after false nothing of it
// is stored and the caller must not report its messages as kept.
bool SqliteStore::CommitTurn()
{
    if (!inTurn_) return true;
    if (TurnLost()) {
        Rollback();
        return false;
    }
    // The mark is ahead of every id the commit hands out before the commit
    // is made: a restore or a damaged log can take the database back, never
    // the mark.
    if (std::string error; !idMark_.Reserve(nextId_, error)) {
        lastError_ = error;
        Rollback();
        return false;
    }
    // Turns that only touch users or groups leave the counters alone and skip this write. The
    // upsert also creates the reuse_from row, which the schema does not insert.
    if (nextId_ != committedNextId_ || nextOrder_ != committedNextOrder_ || reuseFrom_ != committedReuseFrom_) {
        SqliteStatement& save = Statement(saveCounters_,
                                          "INSERT INTO counters VALUES('next_id', ?1), ('next_order', ?2), ('reuse_from', ?3)"
                                          " ON CONFLICT(name) DO UPDATE SET value=excluded.value");
        if (!save.Bind(1, nextId_).Bind(2, nextOrder_).Bind(3, reuseFrom_).Run()) {
            Fail();
            Rollback();
            return false;
        }
    }
    // A failed COMMIT can leave the transaction open; Rollback asks SQLite which it is and ends it
    // if need be.
    if (!Exec("COMMIT")) {
        Rollback();
        return false;
    }
    inTurn_ = false;
    // Only now does the committed order move, and with it the bound up to which Inbox shows
    // messages.
    committedNextId_ = nextId_;
    committedNextOrder_ = nextOrder_;
    committedReuseFrom_ = reuseFrom_;
    ++commits_;
    return true;
}

// Each user comes with the number of its messages not marked deleted, counted through the index on
// recipient.
std::optional<std::vector<StoredUser>> SqliteStore::LoadUsers()
{
    SqliteStatement query(db_,
                          "SELECT u.name, u.self_made, u.used, u.last_seen,"
                          " (SELECT count(*) FROM messages m WHERE m.recipient=u.name AND m.deleted_at IS NULL)"
                          " FROM users u");
    std::vector<StoredUser> users;
    int status = SQLITE_ROW;
    while ((status = query.Step()) == SQLITE_ROW) {
        users.push_back({query.Bytes(0), query.Integer(1) != 0, query.Integer(2) != 0, query.Integer(3),
                         static_cast<std::size_t>(query.Integer(4))});
    }
    // The comma runs Fail for its message and then returns no value, so that a failed read is not
    // taken for an empty table. A statement that did not prepare ends here too, as its first step
    // is an error.
    if (status != SQLITE_DONE) return Fail(), std::nullopt;
    return users;
}

// Sums by sender, not by recipient, and over all rows: a message marked deleted counts until Purge
// removes it. Two messages of 100 and 50 bytes give 150 plus twice the fixed part.
std::optional<BytesBySender> SqliteStore::HeldBySender()
{
    SqliteStatement query(db_, ("SELECT sender, " + HeldSum() + " FROM messages GROUP BY sender").c_str());
    BytesBySender held;
    int status = SQLITE_ROW;
    while ((status = query.Step()) == SQLITE_ROW) held[query.Bytes(0)] = static_cast<std::uint64_t>(query.Integer(1));
    if (status != SQLITE_DONE) return Fail(), std::nullopt;
    return held;
}

// Adding a name that exists can only raise its standing. If a self-made, unused user (1, 0) is
// added by an administrator (0, 1), min gives self_made 0 and max gives used 1; the other way
// round changes nothing. The last_seen of an existing user stays as it was.
bool SqliteStore::AddUser(std::string_view name, bool selfMade, std::int64_t now)
{
    if (!BeginTurn()) return false;
    // An administrator's user is used from the start: it never expires unused.
    SqliteStatement& add = Statement(
        addUser_, "INSERT INTO users(name, self_made, last_seen, used) VALUES(?1, ?2, ?3, 1 - ?2)"
                  " ON CONFLICT(name) DO UPDATE SET self_made=min(self_made, excluded.self_made),"
                  " used=max(used, excluded.used)");
    return add.Bind(1, name).Bind(2, selfMade ? 1 : 0).Bind(3, now).Run() || Fail();
}

// A name that is not in the table changes no row and still returns true; false means that the
// database failed. MarkUsed does the same.
bool SqliteStore::TouchUser(std::string_view name, std::int64_t now)
{
    if (!BeginTurn()) return false;
    SqliteStatement& touch = Statement(touchUser_, "UPDATE users SET last_seen=?2 WHERE name=?1");
    return touch.Bind(1, name).Bind(2, now).Run() || Fail();
}

bool SqliteStore::MarkUsed(std::string_view name)
{
    if (!BeginTurn()) return false;
    SqliteStatement& mark = Statement(markUsed_, "UPDATE users SET used=1 WHERE name=?1");
    return mark.Bind(1, name).Run() || Fail();
}

// An unknown name gives an empty record, just like a user without sign-on data; only a failed
// query gives no value.
std::optional<SignOnRecord> SqliteStore::LoadSignOn(std::string_view name)
{
    SqliteStatement& query =
        Statement(loadSignOn_, "SELECT sign_on, secret_current, secret_issued FROM users WHERE name=?1");
    query.Bind(1, name);
    SignOnRecord record;
    const int status = query.Step();
    if (status == SQLITE_ROW) record = {query.Bytes(0), query.Bytes(1), query.Bytes(2)};
    const bool failed = status != SQLITE_ROW && status != SQLITE_DONE;
    // The statement is cached, so it is reset at once; left on its row, it would keep a read open
    // on the database. The fields are copied out before that.
    query.Reset();
    if (failed) return Fail(), std::nullopt;
    return record;
}

// Users whose three fields are all empty are left out, so a name absent from the map has nothing
// recorded.
std::optional<std::map<std::string, SignOnRecord, std::less<>>> SqliteStore::LoadSignOns()
{
    SqliteStatement query(db_, "SELECT name, sign_on, secret_current, secret_issued FROM users"
                                " WHERE length(sign_on) + length(secret_current) + length(secret_issued) > 0");
    std::map<std::string, SignOnRecord, std::less<>> records;
    int status = SQLITE_ROW;
    while ((status = query.Step()) == SQLITE_ROW) {
        records[query.Bytes(0)] = {query.Bytes(1), query.Bytes(2), query.Bytes(3)};
    }
    if (status != SQLITE_DONE) return Fail(), std::nullopt;
    return records;
}

bool SqliteStore::SaveSignOn(std::string_view name, const SignOnRecord& record)
{
    if (!BeginTurn()) return false;
    SqliteStatement& save = Statement(
        saveSignOn_, "UPDATE users SET sign_on=?2, secret_current=?3, secret_issued=?4 WHERE name=?1");
    if (!save.Bind(1, name).Bind(2, record.mechanism).Bind(3, record.current).Bind(4, record.issued).Run()) {
        return Fail();
    }
    // An UPDATE that matches no row is a success for SQLite, so the count of changed rows has to
    // tell that the user does not exist. A row rewritten with equal values still counts.
    if (sqlite3_changes(db_) == 0) {
        lastError_ = "no such user";
        return false;
    }
    return true;
}

// Empties one slice of at most `limit` messages and moves the cursor to the last one looked at,
// for the next call to go on from. `looked` counts skipped rows too, so a value below `limit`
// means that the end of the inbox was reached.
std::optional<SqliteStore::Removal> SqliteStore::EmptyInbox(std::string_view name, std::int64_t now,
                                                          std::size_t limit, Cursor& cursor)
{
    if (!BeginTurn()) return Fail(), std::nullopt;
    // Messages already marked deleted are read as well, because their text may still be there.
    SqliteStatement due(db_, "SELECT seq, sender, length(body), deleted_at IS NULL FROM messages"
                             " WHERE recipient=?1 AND seq>?2 ORDER BY seq LIMIT ?3");
    due.Bind(1, name).Bind(2, cursor.order).Bind(3, static_cast<std::int64_t>(limit));
    struct Due {
        std::int64_t order;
        std::string sender;
        std::uint64_t textBytes;
        bool undeleted;
    };
    std::vector<Due> rows;
    int status = SQLITE_ROW;
    while ((status = due.Step()) == SQLITE_ROW) {
        rows.push_back({due.Integer(0), due.Bytes(1), static_cast<std::uint64_t>(due.Integer(2)), due.Integer(3) != 0});
    }
    if (status != SQLITE_DONE) return Fail(), std::nullopt;
    // Written once the reading is done, as in Purge.
    SqliteStatement empty(db_, "UPDATE messages SET body=x'', deleted_at=coalesce(deleted_at, ?2) WHERE seq=?1");
    Removal removal;
    for (const Due& row : rows) {
        cursor.order = row.order;
        // Already deleted and empty: nothing to write, but the cursor has moved past it.
        if (row.textBytes == 0 && !row.undeleted) continue;
        if (!empty.Bind(1, row.order).Bind(2, now).Run()) return Fail(), std::nullopt;
        // Only the text is given back; the row remains with its fixed part until Purge removes it.
        // An undeleted message of 120 bytes adds 120 here and one to both counts below; one
        // deleted earlier but not yet emptied adds only to `emptied`.
        removal.freed[row.sender] += row.textBytes;
        if (row.textBytes != 0) ++removal.emptied;
        if (row.undeleted) ++removal.messages;
    }
    removal.looked = rows.size();
    return removal;
}

// The last step after slices of EmptyInbox: it handles what lies beyond the cursor in one go, then
// removes the user and its memberships. Messages that the user sent to others stay.
std::optional<SqliteStore::Removal> SqliteStore::RemoveUser(std::string_view name, std::int64_t now,
                                                          const Cursor& cursor)
{
    if (!BeginTurn()) return Fail(), std::nullopt;
    // The sums are taken before the update below, which sets the bodies to zero length.
    // count(deleted_at) skips NULL, so 5 rows of which 2 are marked deleted give 3 messages.
    SqliteStatement held(db_, "SELECT sender, sum(length(body)), count(*) - count(deleted_at) FROM messages"
                              " WHERE recipient=?1 AND seq>?2 GROUP BY sender");
    held.Bind(1, name).Bind(2, cursor.order);
    Removal removal;
    int status = SQLITE_ROW;
    while ((status = held.Step()) == SQLITE_ROW) {
        removal.freed[held.Bytes(0)] += static_cast<std::uint64_t>(held.Integer(1));
        removal.messages += held.Integer(2);
    }
    if (status != SQLITE_DONE) return Fail(), std::nullopt;
    // An existing deletion time is kept by coalesce, so a message deleted earlier still reaches
    // Purge's limits at its own time.
    SqliteStatement messages(db_, "UPDATE messages SET body=x'', deleted_at=coalesce(deleted_at, ?2)"
                                  " WHERE recipient=?1 AND seq>?3");
    SqliteStatement user(db_, "DELETE FROM users WHERE name=?1");
    SqliteStatement memberships(db_, "DELETE FROM group_members WHERE member=?1");
    if (!messages.Bind(1, name).Bind(2, now).Bind(3, cursor.order).Run() || !user.Bind(1, name).Run() ||
        !memberships.Bind(1, name).Run()) {
        return Fail(), std::nullopt;
    }
    return removal;
}

std::optional<std::vector<StoredGroup>> SqliteStore::LoadGroups()
{
    SqliteStatement query(db_, "SELECT g.name, g.configured, m.member FROM groups g"
                               " LEFT JOIN group_members m ON m.group_name=g.name ORDER BY g.name, m.member");
    std::vector<StoredGroup> groups;
    int status = SQLITE_ROW;
    while ((status = query.Step()) == SQLITE_ROW) {
        const std::string name = query.Bytes(0);
        // The sort puts the rows of a group next to each other, so comparing with the last group
        // is enough. Rows (a, x), (a, y), (b, NULL) give group a with two members and group b with
        // none, the NULL coming from the LEFT JOIN.
        if (groups.empty() || groups.back().name != name) groups.push_back({name, query.Integer(1) != 0, {}});
        if (!query.IsNull(2)) groups.back().members.push_back(query.Bytes(2));
    }
    if (status != SQLITE_DONE) return Fail(), std::nullopt;
    return groups;
}

// For a group that exists only the `configured` flag is replaced; its members stay.
bool SqliteStore::AddGroup(std::string_view name, bool configured)
{
    if (!BeginTurn()) return false;
    SqliteStatement add(db_, "INSERT INTO groups VALUES(?1, ?2) ON CONFLICT(name) DO UPDATE SET configured=excluded.configured");
    return add.Bind(1, name).Bind(2, configured ? 1 : 0).Run() || Fail();
}

bool SqliteStore::RemoveGroup(std::string_view name)
{
    if (!BeginTurn()) return false;
    // Members go first, because their rows refer to the group.
    SqliteStatement members(db_, "DELETE FROM group_members WHERE group_name=?1");
    SqliteStatement group(db_, "DELETE FROM groups WHERE name=?1");
    return (members.Bind(1, name).Run() && group.Bind(1, name).Run()) || Fail();
}

// Repeating a change is no error: adding a present member or removing an absent one succeeds
// without effect.
bool SqliteStore::SetMember(std::string_view group, std::string_view member, bool isMember)
{
    if (!BeginTurn()) return false;
    SqliteStatement change(db_, isMember ? "INSERT OR IGNORE INTO group_members VALUES(?1, ?2)"
                                         : "DELETE FROM group_members WHERE group_name=?1 AND member=?2");
    return change.Bind(1, group).Bind(2, member).Run() || Fail();
}

// The savepoint covers the rows and the three saved values cover the counters; EndBatch needs both
// to take a batch back. There is one set of saved values, so batches cannot be nested.
bool SqliteStore::BeginBatch()
{
    if (!BeginTurn() || !Exec("SAVEPOINT batch")) return false;
    batchNextId_ = nextId_;
    batchNextOrder_ = nextOrder_;
    batchReuseFrom_ = reuseFrom_;
    return true;
}

bool SqliteStore::EndBatch(bool keep)
{
    // When the transaction is gone, the savepoint went with it, and there is nothing left to
    // release or roll back to.
    if (TurnLost()) return false;
    if (keep && Exec("RELEASE batch")) return true;
    // Taken back: as asked, or because keeping it failed. Then the sender
    // hears that nothing was stored, so the turn's commit must not store it
    // after all.
    const std::string why = lastError_;
    nextId_ = batchNextId_;
    nextOrder_ = batchNextOrder_;
    reuseFrom_ = batchReuseFrom_;
    // ROLLBACK TO undoes the rows but leaves the savepoint in place, so it takes the RELEASE to
    // remove it.
    if (Exec("ROLLBACK TO batch") && Exec("RELEASE batch")) {
        if (keep) lastError_ = why;
        // True means that the outcome is the one asked for: a batch taken back on request gives
        // true, one that could not be kept gives false.
        return !keep;
    }
    // Not even that: the whole turn goes (TurnLost), and the room fails it.
    Exec("ROLLBACK");
    // inTurn_ stays set although the transaction is gone, which is the state TurnLost detects.
    // CommitTurn then restores the counters and returns false.
    return false;
}

// With ids 5, 6, 7 and 9 taken, a search from 8 gives 8, and one from 5 gives 8 as well: 7 is the
// first id at or after 5 without a successor. The result is not held to lastMessageId here; a run
// that reaches the end of the range gives the number after it.
std::optional<std::int64_t> SqliteStore::FreeIdFrom(std::int64_t from)
{
    // `from` itself, or the first id after a run of taken ones; the unique
    // index on id makes this a walk along that run.
    SqliteStatement& query = Statement(
        freeId_, "SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM messages WHERE id=?1) THEN ?1 ELSE"
                 " (SELECT m.id + 1 FROM messages m WHERE m.id>=?1 AND"
                 " NOT EXISTS (SELECT 1 FROM messages n WHERE n.id=m.id + 1) ORDER BY m.id LIMIT 1) END");
    query.Bind(1, from);
    const int status = query.Step();
    const std::int64_t id = status == SQLITE_ROW ? query.Integer(0) : 0;
    query.Reset();
    if (status != SQLITE_ROW) return Fail(), std::nullopt;
    return id;
}

std::optional<std::int32_t> SqliteStore::TakeId()
{
    return TakeMessageId(nextId_, reuseFrom_, [this](std::int64_t from) { return FreeIdFrom(from); });
}

// Past the last id the counter has no fresh ids left, and new messages get ids that were freed.
bool SqliteStore::reusingIds() const { return nextId_ > lastMessageId; }

// The caller's message gets its id and order only when the row is written. Even then it is not
// durable, nor visible to Inbox, before CommitTurn succeeds.
SqliteStore::AddStatus SqliteStore::AddMessage(std::string_view recipient, StoredMessage& message)
{
    if (!BeginTurn()) return AddStatus::Failed;
    const std::optional<std::int32_t> id = TakeId();
    if (!id) return AddStatus::Failed;
    // Zero is no valid id: it stands for a range without a free one, while a missing value stands
    // for a failed query.
    if (*id == 0) return AddStatus::IdsSpent;
    SqliteStatement& insert =
        Statement(insertMessage_, "INSERT INTO messages VALUES(?1, ?2, ?3, ?4, ?5, ?6, NULL)");
    // The order becomes the row's seq, its primary key. It keeps growing while ids may be reused,
    // so it is what lists and cursors sort by.
    insert.Bind(1, nextOrder_).Bind(2, *id).Bind(3, recipient).Bind(4, message.sender).Bind(5, message.stamp);
    if (!insert.Bind(6, message.text).Run()) {
        Fail();
        return AddStatus::Failed;
    }
    message.id = *id;
    message.order = nextOrder_++;
    return AddStatus::Stored;
}

// Sets only the time of deletion; the text stays until Purge or one of the inbox removals empties
// it. The recipient must match, so an id from another user's inbox gives NotFound, as does a
// second deletion.
SqliteStore::DeleteStatus SqliteStore::MarkDeleted(std::string_view recipient, std::int32_t id, std::int64_t now)
{
    if (!BeginTurn()) return DeleteStatus::Failed;
    SqliteStatement& mark = Statement(
        markDeleted_, "UPDATE messages SET deleted_at=?3 WHERE id=?1 AND recipient=?2 AND deleted_at IS NULL");
    if (!mark.Bind(1, id).Bind(2, recipient).Bind(3, now).Run()) {
        Fail();
        return DeleteStatus::Failed;
    }
    return sqlite3_changes(db_) > 0 ? DeleteStatus::Deleted : DeleteStatus::NotFound;
}

// Returns a page in storing order; the last message's order is the `afterOrder` of the next page.
// If the committed counter stands at 11 and the open turn has stored 11 and 12, the list ends at
// 10. A deletion in the open turn, however, already hides its message.
std::optional<std::vector<StoredMessage>> SqliteStore::Inbox(std::string_view recipient, std::int64_t afterOrder,
                                                              std::size_t limit)
{
    // Only what is committed: a message of the open turn is not yet durable
    // and must not reach anyone.
    SqliteStatement& query = Statement(
        inbox_, "SELECT id, sender, stamp, body, seq FROM messages WHERE recipient=?1 AND deleted_at IS NULL"
                " AND seq>?2 AND seq<?3 ORDER BY seq LIMIT ?4");
    query.Bind(1, recipient).Bind(2, afterOrder).Bind(3, committedNextOrder_);
    query.Bind(4, static_cast<std::int64_t>(limit));
    std::vector<StoredMessage> messages;
    int status = SQLITE_ROW;
    while ((status = query.Step()) == SQLITE_ROW) {
        messages.push_back({static_cast<std::int32_t>(query.Integer(0)), query.Bytes(1), query.Bytes(2),
                            query.Bytes(3), query.Integer(4)});
    }
    // The error is recorded before the reset, and the reset happens on both ways out, since the
    // statement is cached.
    if (status != SQLITE_DONE) Fail();
    query.Reset();
    if (status != SQLITE_DONE) return std::nullopt;
    return messages;
}

// Two inclusive limits on the time of deletion. With removeBefore 1000 and emptyBefore 5000, a
// message deleted at 900 loses its row, one deleted at 3000 only its text, and one deleted at 6000
// is left alone. Emptied rows lie behind the cursor afterwards, so removing them later takes a new
// pass from an earlier cursor.
std::optional<SqliteStore::Removal> SqliteStore::Purge(std::int64_t removeBefore, std::int64_t emptyBefore,
                                                     std::size_t limit, Cursor& cursor)
{
    if (!BeginTurn()) return std::nullopt;
    // In the order of the index on deleted_at (which ends in the row's seq),
    // from the cursor on: a message emptied by an earlier slice is not
    // looked at again. First the rest of the cursor's second, then the
    // seconds after it: each a range of the index.
    static constexpr const char* select =
        "SELECT id, sender, length(body), deleted_at<=?1, deleted_at, seq FROM messages"
        " WHERE deleted_at IS NOT NULL AND deleted_at<=?2 AND (deleted_at<=?1 OR length(body)>0) AND ";
    SqliteStatement sameSecond(db_, (std::string(select) + "deleted_at=?4 AND seq>?5 ORDER BY seq LIMIT ?3").c_str());
    SqliteStatement later(db_, (std::string(select) + "deleted_at>?4 ORDER BY deleted_at, seq LIMIT ?3").c_str());
    struct Due {
        std::int64_t id;
        std::string sender;
        std::uint64_t textBytes;
        bool gone;
    };
    std::vector<Due> rows;
    int status = SQLITE_DONE;
    for (SqliteStatement* due : {&sameSecond, &later}) {
        if (rows.size() >= limit) break;
        // The larger limit bounds the search, so rows due for removal are found even when
        // emptyBefore is the smaller one.
        due->Bind(1, removeBefore).Bind(2, std::max(removeBefore, emptyBefore));
        // The second query gets only the room the first one left: with a limit of 100 and 30 rows
        // found, it may read 70.
        due->Bind(3, static_cast<std::int64_t>(limit - rows.size())).Bind(4, cursor.deletedAt).Bind(5, cursor.order);
        std::int64_t deletedAt = cursor.deletedAt, order = cursor.order;
        while ((status = due->Step()) == SQLITE_ROW) {
            rows.push_back({due->Integer(0), due->Bytes(1), static_cast<std::uint64_t>(due->Integer(2)),
                            due->Integer(3) != 0});
            deletedAt = due->Integer(4);
            order = due->Integer(5);
        }
        // The last row read is the furthest in the index order. Without any rows the cursor keeps
        // its place.
        cursor = {deletedAt, order};
        if (status != SQLITE_DONE) break;
    }
    if (status != SQLITE_DONE) return Fail(), std::nullopt;
    // Written once the reading is done: a table changed under a running
    // query may be walked in any order.
    SqliteStatement remove(db_, "DELETE FROM messages WHERE id=?1");
    SqliteStatement empty(db_, "UPDATE messages SET body=x'' WHERE id=?1");
    Removal removal;
    for (const Due& row : rows) {
        if (!(row.gone ? remove : empty).Bind(1, row.id).Run()) return Fail(), std::nullopt;
        // A removed row gives back its fixed part as well, and if it was emptied before, only
        // that. An emptied row gives back its text alone.
        removal.freed[row.sender] += row.gone ? row.textBytes + HeldBytes("") : row.textBytes;
        ++(row.gone ? removal.messages : removal.emptied);
    }
    removal.looked = rows.size();
    // The search for free ids goes on from the lowest one freed.
    for (const Due& row : rows) {
        // If the search stood at 700 and ids 650 and 900 are removed, it goes on from 650. The
        // change belongs to the turn, so Rollback undoes it together with the deletions.
        if (row.gone) reuseFrom_ = std::min(reuseFrom_, row.id);
    }
    return removal;
}

std::unique_ptr<StoreCopy> SqliteStore::StartBackup(const std::string& path, std::string& error)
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
    // The descriptor was needed only to create the file; the backup itself is given the path.
    close(fd);
    auto backup = std::make_unique<StoreBackup>(db_, path);
    if (!backup->error().empty()) {
        error = backup->error();
        return nullptr;
    }
    return backup;
}

// Counts messages not marked deleted, those of the open turn included. A failed query shows as 0,
// since the status is not passed on.
std::int64_t SqliteStore::StoredMessages()
{
    int status = SQLITE_OK;
    return QueryInteger(db_, "SELECT count(*) FROM messages WHERE deleted_at IS NULL", status);
}

// Size by pages, free ones included, without the log beside the file: 300 pages of 4096 bytes give
// 1,228,800.
std::uint64_t SqliteStore::FileBytes()
{
    int status = SQLITE_OK;
    const std::int64_t pages = QueryInteger(db_, "PRAGMA page_count", status);
    const std::int64_t pageSize = QueryInteger(db_, "PRAGMA page_size", status);
    return static_cast<std::uint64_t>(pages * pageSize);
}

}  // namespace memotak

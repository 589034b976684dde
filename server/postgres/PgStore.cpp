#include "PgStore.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "MessageIds.h"

namespace memotak {

namespace {

// A new connection is started at most once a second and made step by step
// (PgOpener::ConnectStep), the loop never waiting on a host that is slow to
// answer. Only the call that starts it waits, this long at most (and the
// heartbeat's, once a second, while it is under way): a server that is
// there answers by then, and a connection that died between two turns (its
// backend ended, the database restarted) is made again within the call
// that finds it dead.
constexpr std::chrono::seconds reconnectPeriod{1};
constexpr std::chrono::milliseconds startPatience{50};
constexpr std::chrono::seconds sizeCheckPeriod{5};

std::string Mebibytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

PgStore::~PgStore()
{
    if (inTurn_) CommitTurn();
    LeaveNode();
    PQfinish(conn_);
}

bool PgStore::Connected() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

PgResult PgStore::Exec(const char* sql) { return PgResult(PQexec(conn_, sql)); }

PgResult PgStore::Run(const char* name, const char* sql, const PgParams& params)
{
    if (!prepared_.contains(name)) {
        PgResult prepared(PQprepare(conn_, name, sql, params.count(), params.types()));
        if (!prepared.ok()) return prepared;
        prepared_.emplace(name);
    }
    return PgResult(PQexecPrepared(conn_, name, params.count(), params.values(), params.lengths(), params.formats(), 1));
}

PgResult PgStore::Read(const char* name, const char* sql, const PgParams& params)
{
    if (!Usable()) return {};
    PgResult result = Run(name, sql, params);
    if (!result.ok() && !inTurn_ && !Connected() && Reconnect()) result = Run(name, sql, params);
    if (!result.ok()) Fail(result);
    return result;
}

bool PgStore::Fail(std::string why)
{
    lastError_ = std::move(why);
    return false;
}

bool PgStore::Fail(const PgResult& result)
{
    if (!Connected()) {
        if (!lost_) {
            lost_ = true;
            lostBecause_ = PgMessage(PQerrorMessage(conn_));
            events_.Error("lost the connection to the database: " + lostBecause_);
        }
        return Fail("no connection to the database: " + lostBecause_);
    }
    std::string message = PgMessage(PQerrorMessage(conn_));
    if (message.empty()) message = "the database did not answer (" + std::string(result.tag()) + ")";
    return Fail(message);
}

// ---------------------------------------------------------------------------
// The connection

PgStore::OpenResult PgStore::Connect()
{
    PQfinish(std::exchange(conn_, nullptr));
    prepared_.clear();
    schedule_ = false;
    return opener_.Connect(conn_);
}

PgStore::OpenResult PgStore::Open(const std::string& location, std::uint64_t maxBytes)
{
    opener_.SetLocation(location);
    maxBytes_ = maxBytes;
    if (OpenResult connected = Connect(); connected.status != OpenStatus::Ready) return connected;
    OpenResult prepared = PgOpener::Prepare(conn_);
    if (prepared.status != OpenStatus::Ready) return prepared;
    if (!ReadCounters()) return {OpenStatus::NotOurs, lastError_};
    if (OpenResult claimed = ClaimNode(true); claimed.status != OpenStatus::Ready) return claimed;
    // The first node to start runs the schedule; the others take it when
    // its holder's connection goes.
    TakeSchedule();
    if (PgResult fsync = Exec("SHOW fsync"); fsync.ok() && fsync.Bytes(0, 0) == "off") {
        prepared.detail = "the database server runs with fsync=off: a power cut may lose what it had committed";
    }
    return prepared;
}

bool PgStore::ReadCounters()
{
    PgOpener::Counters counters;
    if (std::string error; !PgOpener::ReadCounters(conn_, counters, error)) return Fail(std::move(error));
    nextId_ = committedNextId_ = counters.nextId;
    nextOrder_ = committedNextOrder_ = counters.nextOrder;
    reuseFrom_ = committedReuseFrom_ = counters.reuseFrom;
    return true;
}

bool PgStore::Usable()
{
    if (Connected()) return true;
    // A turn cut off by the loss stays lost: its writes are gone with the
    // connection, and CommitTurn says so.
    if (inTurn_ || (!opener_.Connecting() && Clock::now() < nextAttempt_)) {
        return Fail("no connection to the database: " + lostBecause_);
    }
    return Reconnect();
}

bool PgStore::Reconnect(Clock::duration patience)
{
    if (!lost_) {
        lost_ = true;
        lostBecause_ = PgMessage(PQerrorMessage(conn_));
        events_.Error("lost the connection to the database: " + lostBecause_);
    }
    if (!opener_.Connecting()) {
        PQfinish(std::exchange(conn_, nullptr));
        prepared_.clear();
        // Gone with the connection; another node may hold it by now.
        if (schedule_) events_.Info("node " + node_ + " gave up the schedule with its lost connection");
        schedule_ = false;
        nextAttempt_ = Clock::now() + reconnectPeriod;
        patience = startPatience;
    }
    // The calls until it is made fail, each told.
    const std::optional<OpenResult> connected = opener_.ConnectStep(conn_, patience);
    if (!connected) return Fail("no connection to the database: " + lostBecause_);
    // The counters as the database has them: a commit cut off on its way
    // may have gone through.
    if (connected->status != OpenStatus::Ready || !ReadCounters()) {
        lostBecause_ = connected->status != OpenStatus::Ready ? connected->detail : lastError_;
        PQfinish(std::exchange(conn_, nullptr));
        return Fail("no connection to the database: " + lostBecause_);
    }
    lost_ = false;
    wakeEveryone_ = true;
    if (const OpenResult claimed = ClaimNode(false); claimed.status != OpenStatus::Ready) {
        // Serving on: the other holder of the name is told of in the log
        // until one of the two is stopped.
        events_.Error("node " + node_ + ": " + claimed.detail);
    }
    events_.Info("connected to the database again (" + std::string(PQhost(conn_)) + ":" + PQport(conn_) + ")");
    if (!cutXid_.empty()) {
        const std::optional<bool> through = WentThrough(cutXid_);
        if (through.value_or(false)) {
            events_.Warning("the turn whose commit the lost connection cut off was committed after all: what it "
                            "stored is kept, though its senders were told it was not (transaction " + cutXid_ + ")");
        } else if (!through) {
            events_.Warning("cannot tell whether the turn whose commit the lost connection cut off was committed "
                            "(transaction " + cutXid_ + "): " + lastError_);
        }
        cutXid_.clear();
    }
    return true;
}

std::optional<bool> PgStore::WentThrough(const std::string& xid)
{
    PgParams params;
    params.Text(xid);
    PgResult status(PQexecParams(conn_, "SELECT pg_xact_status($1::text::xid8)", params.count(), params.types(),
                                 params.values(), params.lengths(), params.formats(), 0));
    if (!status.ok() || status.rows() != 1) {
        Fail(status);
        return std::nullopt;
    }
    return status.Bytes(0, 0) == "committed";
}

// ---------------------------------------------------------------------------
// Turns

bool PgStore::BeginTurn()
{
    if (inTurn_) return true;
    if (!Usable()) return false;
    const bool checkSize = maxBytes_ != 0 && Clock::now() >= nextSizeCheck_;
    // The counters' row lock, held to the commit: another node's turn that
    // writes waits for it, and each turn reads the counters as the last
    // commit left them, whichever node made it.
#define MEMOTAK_TURN_COUNTERS                                                                              \
    "max(value) FILTER (WHERE name='next_id'), max(value) FILTER (WHERE name='next_order'),"               \
    " max(value) FILTER (WHERE name='reuse_from')"
    const char* begin = checkSize ? "BEGIN; SELECT pg_current_xact_id()::text, " MEMOTAK_TURN_COUNTERS
                                    ", pg_database_size(current_database()) FROM (SELECT name, value FROM counters"
                                    " FOR UPDATE) c"
                                  : "BEGIN; SELECT pg_current_xact_id()::text, " MEMOTAK_TURN_COUNTERS
                                    " FROM (SELECT name, value FROM counters FOR UPDATE) c";
#undef MEMOTAK_TURN_COUNTERS
    PgResult begun = Exec(begin);
    // A connection that died since the last turn shows it only now: the
    // turn has written nothing yet, so a new one may take it.
    if (!begun.ok() && !Connected() && Reconnect()) begun = Exec(begin);
    if (!begun.ok() || begun.rows() != 1) {
        Fail(begun);
        if (Connected() && PQtransactionStatus(conn_) != PQTRANS_IDLE) Exec("ROLLBACK");
        return false;
    }
    turnXid_ = begun.Bytes(0, 0);
    if (begun.IsNull(0, 1) || begun.IsNull(0, 2) || begun.Integer(0, 1) < 1 || begun.Integer(0, 2) < 1) {
        Exec("ROLLBACK");
        return Fail("its counters are missing");
    }
    nextId_ = committedNextId_ = begun.Integer(0, 1);
    nextOrder_ = committedNextOrder_ = begun.Integer(0, 2);
    reuseFrom_ = committedReuseFrom_ = begun.IsNull(0, 3) ? 1 : std::max<std::int64_t>(begun.Integer(0, 3), 1);
    if (checkSize) {
        nextSizeCheck_ = Clock::now() + sizeCheckPeriod;
        full_ = static_cast<std::uint64_t>(std::strtoll(begun.Bytes(0, 4).c_str(), nullptr, 10)) >= maxBytes_;
    }
    inTurn_ = true;
    return true;
}

bool PgStore::TurnLost() const
{
    return inTurn_ && (!Connected() || PQtransactionStatus(conn_) != PQTRANS_INTRANS);
}

void PgStore::Rollback()
{
    if (Connected() && PQtransactionStatus(conn_) != PQTRANS_IDLE) Exec("ROLLBACK");
    inTurn_ = false;
    turnXid_.clear();
    ForgetTurnNotes();
    presenceInTurn_.clear();  // to be written again
    nextId_ = committedNextId_;
    nextOrder_ = committedNextOrder_;
    reuseFrom_ = committedReuseFrom_;
}

bool PgStore::CommitTurn()
{
    if (!inTurn_) return true;
    if (TurnLost()) {
        if (!Connected()) Fail(PgResult());
        Rollback();
        return false;
    }
    if (nextId_ != committedNextId_ || nextOrder_ != committedNextOrder_ || reuseFrom_ != committedReuseFrom_) {
        PgParams counters;
        counters.Int8(nextId_).Int8(nextOrder_).Int8(reuseFrom_);
        PgResult saved = Run("save_counters",
                             "INSERT INTO counters VALUES('next_id', $1), ('next_order', $2), ('reuse_from', $3)"
                             " ON CONFLICT(name) DO UPDATE SET value=excluded.value",
                             counters);
        if (!saved.ok()) {
            Fail(saved);
            Rollback();
            return false;
        }
    }
    if (!WritePresence() || !NotifyRecipients()) {
        Rollback();
        return false;
    }
    PgResult committed = Exec("COMMIT");
    if (!committed.ok() || committed.tag() != "COMMIT") {
        Fail(committed);
        if (!Connected()) {
            // Cut off on its way: whether the server took it is for the
            // server to tell, on a new connection now or at the next one.
            const std::string cut = turnXid_;
            Rollback();
            if (!Reconnect()) {
                cutXid_ = cut;
                return false;
            }
            // Reconnect read the counters the database has, the turn's own
            // if it went through.
            const std::string why = lastError_;
            const std::optional<bool> through = WentThrough(cut);
            if (through.value_or(false)) {
                events_.Info("the commit that the lost connection cut off had gone through (transaction " + cut + ")");
                ++commits_;
                return true;
            }
            if (!through) {
                events_.Warning("cannot tell whether the commit that the lost connection cut off went through "
                                "(transaction " + cut + "): " + lastError_);
            }
            lastError_ = why;
            return false;
        }
        Rollback();
        return false;
    }
    inTurn_ = false;
    turnXid_.clear();
    ForgetTurnNotes();
    for (const std::string& user : presenceInTurn_) presenceDirty_.erase(user);
    presenceInTurn_.clear();
    committedNextId_ = nextId_;
    committedNextOrder_ = nextOrder_;
    committedReuseFrom_ = reuseFrom_;
    ++commits_;
    return true;
}

bool PgStore::BeginBatch()
{
    if (!BeginTurn()) return false;
    if (PgResult savepoint = Exec("SAVEPOINT batch"); !savepoint.ok()) return Fail(savepoint);
    batchNextId_ = nextId_;
    batchNextOrder_ = nextOrder_;
    batchReuseFrom_ = reuseFrom_;
    return true;
}

bool PgStore::EndBatch(bool keep)
{
    if (!inTurn_) return false;  // BeginBatch said why
    if (!Connected()) return Fail(PgResult());
    if (keep) {
        // A write of the batch failed: the transaction keeps nothing more
        // until it is rolled back to the batch's start.
        if (PQtransactionStatus(conn_) != PQTRANS_INTRANS) return false;
        PgResult released = Exec("RELEASE SAVEPOINT batch");
        return released.ok() || Fail(released);
    }
    nextId_ = batchNextId_;
    nextOrder_ = batchNextOrder_;
    reuseFrom_ = batchReuseFrom_;
    PgResult undone = Exec("ROLLBACK TO SAVEPOINT batch; RELEASE SAVEPOINT batch");
    return undone.ok() || Fail(undone);
}

// ---------------------------------------------------------------------------
// Messages

std::optional<std::int64_t> PgStore::FreeIdFrom(std::int64_t from)
{
    // `from` itself, or the first id after a run of taken ones; the unique
    // index on id makes this a walk along that run.
    PgParams params;
    params.Int8(from);
    PgResult query = Run("free_id",
                         "SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM messages WHERE id=$1) THEN $1 ELSE"
                         " (SELECT m.id::bigint + 1 FROM messages m WHERE m.id>=$1 AND"
                         " NOT EXISTS (SELECT 1 FROM messages n WHERE n.id::bigint=m.id::bigint + 1)"
                         " ORDER BY m.id LIMIT 1) END",
                         params);
    if (!query.ok() || query.rows() != 1) return Fail(query), std::nullopt;
    return query.Integer(0, 0);
}

std::optional<std::int32_t> PgStore::TakeId()
{
    return TakeMessageId(nextId_, reuseFrom_, [this](std::int64_t from) { return FreeIdFrom(from); });
}

bool PgStore::reusingIds() const { return nextId_ > lastMessageId; }

PgStore::AddStatus PgStore::AddMessage(std::string_view recipient, StoredMessage& message)
{
    if (!BeginTurn()) return AddStatus::Failed;
    if (full_) {
        Fail("the database has reached its cap of " + Mebibytes(maxBytes_));
        return AddStatus::Failed;
    }
    const std::optional<std::int32_t> id = TakeId();
    if (!id) return AddStatus::Failed;
    if (*id == 0) return AddStatus::IdsSpent;
    PgParams params;
    params.Int8(nextOrder_).Int4(*id).Bytes(recipient).Bytes(message.sender).Text(message.stamp).Bytes(message.text);
    PgResult inserted = Run("insert_message", "INSERT INTO messages VALUES($1, $2, $3, $4, $5, $6, NULL)", params);
    if (!inserted.ok()) {
        Fail(inserted);
        return AddStatus::Failed;
    }
    message.id = *id;
    message.order = nextOrder_++;
    if (!turnWakesEveryone_ && !turnRecipients_.contains(recipient)) {
        if (turnRecipients_.size() < PgListener::maxNamed) {
            turnRecipients_.emplace(recipient);
        } else {
            turnWakesEveryone_ = true;
        }
    }
    return AddStatus::Stored;
}

PgStore::DeleteStatus PgStore::MarkDeleted(std::string_view recipient, std::int32_t id, std::int64_t now)
{
    if (!BeginTurn()) return DeleteStatus::Failed;
    PgParams params;
    params.Int4(id).Bytes(recipient).Int8(now);
    PgResult marked = Run("mark_deleted",
                          "UPDATE messages SET deleted_at=$3 WHERE id=$1 AND recipient=$2 AND deleted_at IS NULL", params);
    if (!marked.ok()) {
        Fail(marked);
        return DeleteStatus::Failed;
    }
    return marked.changed() > 0 ? DeleteStatus::Deleted : DeleteStatus::NotFound;
}

std::optional<std::vector<StoredMessage>> PgStore::Inbox(std::string_view recipient, std::int64_t afterOrder,
                                                          std::size_t limit)
{
    // Only what is committed: a message of the open turn is not yet durable
    // and must not reach anyone. (Outside a turn everything this
    // connection sees is committed, by this node or another.)
    const std::int64_t below = inTurn_ ? committedNextOrder_ : std::numeric_limits<std::int64_t>::max();
    PgParams params;
    params.Bytes(recipient).Int8(afterOrder).Int8(below).Int8(static_cast<std::int64_t>(limit));
    PgResult query = Read("inbox",
                          "SELECT id, sender, stamp, body, seq FROM messages WHERE recipient=$1 AND deleted_at IS NULL"
                          " AND seq>$2 AND seq<$3 ORDER BY seq LIMIT $4",
                          params);
    if (!query.ok()) return std::nullopt;
    std::vector<StoredMessage> messages;
    messages.reserve(static_cast<std::size_t>(query.rows()));
    for (int row = 0; row < query.rows(); ++row) {
        messages.push_back({static_cast<std::int32_t>(query.Integer(row, 0)), query.Bytes(row, 1), query.Bytes(row, 2),
                            query.Bytes(row, 3), query.Integer(row, 4)});
    }
    return messages;
}

std::int64_t PgStore::StoredMessages()
{
    PgResult count = Read("stored_messages", "SELECT count(*) FROM messages WHERE deleted_at IS NULL");
    return count.ok() && count.rows() == 1 ? count.Integer(0, 0) : 0;
}

std::uint64_t PgStore::FileBytes()
{
    PgResult size = Read("database_size", "SELECT pg_database_size(current_database())");
    return size.ok() && size.rows() == 1 ? static_cast<std::uint64_t>(size.Integer(0, 0)) : 0;
}

std::unique_ptr<StoreCopy> PgStore::StartBackup(const std::string&, std::string& error)
{
    error = "the database is on a PostgreSQL server: back it up there (pg_dump, or pg_basebackup for the cluster)";
    return nullptr;
}

}  // namespace memotak

// PgStore's connection: making it, the schema's migrations, the node's
// lock, and making it again when it is lost.
#include <algorithm>
#include <utility>

#include "PgSchema.h"
#include "PgStore.h"

namespace memotak {

namespace {

// The advisory lock of the servers on a database: "Memo", 1.
constexpr const char* lockKeys = "1298492783, 1";
// A new connection is tried at most once a second, and never more often
// than keeps the loop trying a fifth of its time: an attempt that waits on a
// host that does not answer (2 s each, connect_timeout) holds the loop.
constexpr std::chrono::seconds reconnectPeriod{1};
constexpr int reconnectShare = 5;

}  // namespace

PgStore::OpenResult PgStore::Connect()
{
    PQfinish(conn_);
    prepared_.clear();
    // Defaults that the location may override (it comes last): a dead
    // server or a cut network must fail a call within seconds, not hold
    // the event loop for the kernel's two hours.
    const char* keys[] = {"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                          "tcp_user_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"2", "10", "3", "3", "15000", "memotak-server", location_.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (conn_ == nullptr) return {OpenStatus::CannotOpen, "out of memory"};
    if (PQstatus(conn_) != CONNECTION_OK) return {OpenStatus::Unreachable, PgOneLine(PQerrorMessage(conn_))};
    // Nothing the server says is to reach our stderr: an error is told
    // through the call that met it.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    if (PgResult readOnly = Exec("SHOW transaction_read_only"); !readOnly.ok()) {
        return {OpenStatus::CannotOpen, PgOneLine(PQerrorMessage(conn_))};
    } else if (readOnly.Bytes(0, 0) == "on") {
        return {OpenStatus::ReadOnly, "the database server takes no writes (a standby?): name the primary, or all "
                                      "the hosts with target_session_attrs=read-write"};
    }
    // A commit returns once it is on disk (and on a synchronous standby,
    // when the server has one), whatever the server's default.
    if (PgResult sync = Exec("SHOW synchronous_commit"); sync.ok() && sync.Bytes(0, 0) == "off") {
        if (!Exec("SET synchronous_commit TO on").ok()) return {OpenStatus::CannotOpen, PgOneLine(PQerrorMessage(conn_))};
    }
    // A lock held by someone else must fail a call, not hang the loop.
    if (PgResult timeout = Exec("SHOW lock_timeout"); timeout.ok() && timeout.Bytes(0, 0) == "0") {
        Exec("SET lock_timeout TO '10s'");
    }
    return TakeLock();
}

PgStore::OpenResult PgStore::TakeLock()
{
    // Shared among the nodes; a server of the first schema took it alone,
    // and is still running when this cannot be had.
    const std::string take = std::string("SELECT pg_try_advisory_lock_shared(") + lockKeys + ")";
    PgResult taken = Exec(take.c_str());
    if (!taken.ok()) return {OpenStatus::CannotOpen, PgOneLine(PQerrorMessage(conn_))};
    if (taken.Integer(0, 0) == 0) {
        return {OpenStatus::Locked, "in use by another server, of an older version that keeps the database alone"};
    }
    return {};
}

PgStore::OpenResult PgStore::Open(const std::string& location, std::uint64_t maxBytes)
{
    location_ = location;
    maxBytes_ = maxBytes;
    if (OpenResult connected = Connect(); connected.status != OpenStatus::Ready) return connected;
    OpenResult prepared = Prepare();
    if (prepared.status != OpenStatus::Ready) return prepared;
    if (!ReadCounters()) return {OpenStatus::NotOurs, lastError_};
    if (OpenResult claimed = ClaimNode(true); claimed.status != OpenStatus::Ready) return claimed;
    if (PgResult fsync = Exec("SHOW fsync"); fsync.ok() && fsync.Bytes(0, 0) == "off") {
        prepared.detail = "the database server runs with fsync=off: a power cut may lose what it had committed";
    }
    return prepared;
}

PgStore::OpenResult PgStore::Prepare()
{
    const auto failed = [this](OpenStatus status) {
        OpenResult result{status, PgOneLine(PQerrorMessage(conn_))};
        Exec("ROLLBACK");
        return result;
    };
    if (!Exec("BEGIN").ok()) return failed(OpenStatus::CannotOpen);
    const std::string look = std::string("SELECT current_schema(), count(*) FILTER (WHERE tablename='") +
                             pgMigrationsTable + "'), count(*) FROM pg_tables WHERE schemaname=current_schema()";
    PgResult tables = Exec(look.c_str());
    if (!tables.ok()) return failed(OpenStatus::CannotOpen);
    if (tables.IsNull(0, 0)) {
        Exec("ROLLBACK");
        return {OpenStatus::CannotOpen, "no schema to keep the tables in (search_path names none that exists)"};
    }
    const bool ours = tables.Integer(0, 1) == 1;
    if (!ours && tables.Integer(0, 2) != 0) {
        Exec("ROLLBACK");
        return {OpenStatus::NotOurs, "a database of another program: schema " + tables.Bytes(0, 0) +
                                         " has tables, but no " + pgMigrationsTable};
    }
    std::int64_t version = 0;
    if (ours) {
        const std::string steps = std::string("SELECT coalesce(max(version), 0) FROM ") + pgMigrationsTable;
        PgResult done = Exec(steps.c_str());
        if (!done.ok()) return failed(OpenStatus::CannotOpen);
        version = done.Integer(0, 0);
        if (version < 1 || version > PgSchemaVersion()) {
            Exec("ROLLBACK");
            return {OpenStatus::NotOurs, "a Memotak database of version " + std::to_string(version) +
                                             ", which this server does not know"};
        }
    }
    if (version < PgSchemaVersion()) {
        if (OpenResult migrated = Migrate(version); migrated.status != OpenStatus::Ready) return migrated;
    }
    if (!Exec("COMMIT").ok()) return failed(OpenStatus::CannotOpen);
    return {};
}

PgStore::OpenResult PgStore::Migrate(std::int64_t from)
{
    const auto failed = [this] {
        // Not ours to make tables in: the database's owner must make them,
        // or grant CREATE on the schema.
        const std::string message = PgOneLine(PQerrorMessage(conn_));
        Exec("ROLLBACK");
        const bool readOnly = message.find("read-only") != std::string::npos;
        return OpenResult{readOnly ? OpenStatus::ReadOnly : OpenStatus::CannotOpen,
                          "cannot make its tables: " + message};
    };
    const std::string table = std::string("CREATE TABLE IF NOT EXISTS ") + pgMigrationsTable +
                              "(version integer PRIMARY KEY, applied_at timestamptz NOT NULL DEFAULT now())";
    if (!Exec(table.c_str()).ok()) return failed();
    for (const PgMigration& migration : PgMigrations()) {
        if (migration.version <= from) continue;
        const std::string record =
            std::string("INSERT INTO ") + pgMigrationsTable + "(version) VALUES(" + std::to_string(migration.version) + ")";
        if (!Exec(migration.sql).ok() || !Exec(record.c_str()).ok()) return failed();
    }
    return {};
}

bool PgStore::ReadCounters()
{
    PgResult counters = Exec("SELECT name, value FROM counters");
    if (!counters.ok()) return Fail("its counters cannot be read: " + PgOneLine(PQerrorMessage(conn_)));
    std::int64_t id = 0, order = 0, reuseFrom = 1;
    for (int row = 0; row < counters.rows(); ++row) {
        const std::string name = counters.Bytes(row, 0);
        const std::int64_t value = std::strtoll(counters.Bytes(row, 1).c_str(), nullptr, 10);
        if (name == "next_id") id = value;
        if (name == "next_order") order = value;
        if (name == "reuse_from") reuseFrom = value;
    }
    if (id < 1) return Fail("its id counter is missing");
    if (order < 1) return Fail("its order counter is missing");
    nextId_ = committedNextId_ = id;
    nextOrder_ = committedNextOrder_ = order;
    reuseFrom_ = committedReuseFrom_ = std::max<std::int64_t>(reuseFrom, 1);
    return true;
}

bool PgStore::Usable()
{
    if (Connected()) return true;
    // A turn cut off by the loss stays lost: its writes are gone with the
    // connection, and CommitTurn says so.
    if (inTurn_ || Clock::now() < nextAttempt_) return Fail("no connection to the database: " + lostBecause_);
    return Reconnect();
}

bool PgStore::Reconnect()
{
    const Clock::time_point started = Clock::now();
    if (!lost_) {
        lost_ = true;
        lostBecause_ = PgOneLine(PQerrorMessage(conn_));
        events_.Error("lost the connection to the database: " + lostBecause_);
    }
    const OpenResult connected = Connect();
    const Clock::duration took = Clock::now() - started;
    nextAttempt_ = started + std::max<Clock::duration>(reconnectPeriod, took * reconnectShare);
    // The counters as the database has them: a commit cut off on its way
    // may have gone through.
    if (connected.status != OpenStatus::Ready || !ReadCounters()) {
        lostBecause_ = connected.status != OpenStatus::Ready ? connected.detail : lastError_;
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

}  // namespace memotak

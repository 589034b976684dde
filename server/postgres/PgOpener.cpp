#include "PgOpener.h"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "PgQuery.h"
#include "PgSchema.h"

namespace memotak {

namespace {

// The advisory lock of the servers on a database: "Memo", 1.
constexpr const char* lockKeys = "1298492783, 1";
// Held by the one server that looks at the schema and migrates it, to its
// commit: servers started together on a new database would otherwise each
// make the tables, and all but one fail. Not the schedule's (2), which a
// running node holds for as long as it runs.
constexpr const char* schemaLockKeys = "1298492783, 3";
PgResult Exec(PGconn* conn, const char* sql) { return PgResult(PQexec(conn, sql)); }

}  // namespace

PgOpener::~PgOpener() { PQfinish(attempt_); }

PgOpener::OpenResult PgOpener::Connect(PGconn*& conn)
{
    // Defaults that the location may override (it comes last): a dead
    // server or a cut network must fail a call within seconds, not hold
    // the event loop for the kernel's two hours.
    const char* keys[] = {"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                          "tcp_user_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"2", "10", "3", "3", "15000", application_.c_str(), location_.c_str(), nullptr};
    conn = PQconnectdbParams(keys, values, 1);
    if (conn == nullptr) return {OpenStatus::CannotOpen, "out of memory"};
    if (PQstatus(conn) != CONNECTION_OK) return {OpenStatus::Unreachable, PgMessage(PQerrorMessage(conn))};
    return Ready(conn);
}

bool PgOpener::PlanHosts()
{
    hosts_.clear();
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(location_.c_str(), &error);
    if (options == nullptr) {
        attemptError_ = error != nullptr ? PgMessage(error) : "out of memory";
        PQfreemem(error);
        return false;
    }
    // The same defaults as a connection made while waiting; the location's
    // own values after them win.
    HostParams common = {{"connect_timeout", "2"},   {"keepalives_idle", "10"},  {"keepalives_interval", "3"},
                         {"keepalives_count", "3"},  {"tcp_user_timeout", "15000"},
                         {"application_name", application_}};
    std::vector<std::string> hosts, addresses, ports;
    const auto split = [](const char* list) {
        std::vector<std::string> items;
        std::string item;
        for (const char* c = list; *c != '\0'; ++c) {
            if (*c == ',') {
                items.push_back(std::exchange(item, {}));
            } else {
                item.push_back(*c);
            }
        }
        items.push_back(item);
        return items;
    };
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (option->val == nullptr) continue;
        const std::string keyword = option->keyword;
        if (keyword == "host") {
            hosts = split(option->val);
        } else if (keyword == "hostaddr") {
            addresses = split(option->val);
        } else if (keyword == "port") {
            ports = split(option->val);
        } else {
            common.emplace_back(keyword, option->val);
        }
    }
    PQconninfoFree(options);
    // libpq walks the hosts itself, but gives a host that takes the
    // connection and never answers no end without waiting on it: each host
    // is an attempt of its own here, with a deadline of our own.
    const std::size_t count = std::max({hosts.size(), addresses.size(), std::size_t{1}});
    const auto nth = [](const std::vector<std::string>& list, std::size_t i) -> const std::string* {
        if (list.empty()) return nullptr;
        return &list[list.size() == 1 ? 0 : std::min(i, list.size() - 1)];
    };
    for (std::size_t i = 0; i < count; ++i) {
        HostParams params = common;
        if (const std::string* host = nth(hosts, i)) params.emplace_back("host", *host);
        if (const std::string* address = nth(addresses, i)) params.emplace_back("hostaddr", *address);
        if (const std::string* port = nth(ports, i)) params.emplace_back("port", *port);
        hosts_.push_back(std::move(params));
    }
    return true;
}

void PgOpener::StartHost()
{
    const HostParams& params = hosts_[host_];
    std::vector<const char*> keys, values;
    int timeout = 0;
    for (const auto& [key, value] : params) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
        if (key == "connect_timeout") timeout = std::atoi(value.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    attempt_ = PQconnectStartParams(keys.data(), values.data(), 0);
    polling_ = PGRES_POLLING_WRITING;
    if (attempt_ != nullptr && PQstatus(attempt_) == CONNECTION_BAD) polling_ = PGRES_POLLING_FAILED;
    // As libpq reads connect_timeout: none when not positive, 2 s at least.
    hostDeadline_ = timeout > 0 ? std::optional(Clock::now() + std::chrono::seconds(std::max(timeout, 2)))
                                : std::nullopt;
}

void PgOpener::NextHost(std::string why)
{
    if (!why.empty()) attemptError_ += (attemptError_.empty() ? "" : "; ") + why;
    PQfinish(std::exchange(attempt_, nullptr));
    ++host_;
}

std::optional<PgOpener::OpenResult> PgOpener::ConnectStep(PGconn*& conn, Clock::duration patience)
{
    const Clock::time_point until = Clock::now() + patience;
    if (!Connecting()) {
        attemptError_.clear();
        host_ = 0;
        if (!PlanHosts()) return OpenResult{OpenStatus::CannotOpen, attemptError_};
        connecting_ = true;
    }
    while (polling_ != PGRES_POLLING_OK || attempt_ == nullptr) {
        if (attempt_ == nullptr) {
            if (host_ >= hosts_.size()) {
                connecting_ = false;
                return OpenResult{OpenStatus::Unreachable, attemptError_};
            }
            StartHost();
            if (attempt_ == nullptr) return connecting_ = false, OpenResult{OpenStatus::CannotOpen, "out of memory"};
        }
        if (polling_ == PGRES_POLLING_FAILED) {
            NextHost(PgMessage(PQerrorMessage(attempt_)));
            continue;
        }
        if (polling_ == PGRES_POLLING_OK) break;
        // libpq is to be called again only once its socket is ready; the
        // caller waits for it no longer than its patience.
        pollfd ready{PQsocket(attempt_), static_cast<short>(polling_ == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (ready.fd < 0 || ::poll(&ready, 1, static_cast<int>(std::max<long long>(left, 0))) != 0) {
            polling_ = PQconnectPoll(attempt_);
            continue;
        }
        if (hostDeadline_ && Clock::now() >= *hostDeadline_) {
            NextHost("connection to server at \"" + std::string(PQhost(attempt_)) + "\", port " + PQport(attempt_) +
                     " failed: no answer within its connect_timeout");
            continue;
        }
        return std::nullopt;
    }
    connecting_ = false;
    conn = std::exchange(attempt_, nullptr);
    return Ready(conn);
}

PgOpener::OpenResult PgOpener::Ready(PGconn* conn)
{
    // Nothing the server says is to reach our stderr: an error is told
    // through the call that met it.
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    if (PgResult readOnly = Exec(conn, "SHOW transaction_read_only"); !readOnly.ok()) {
        return {OpenStatus::CannotOpen, PgMessage(PQerrorMessage(conn))};
    } else if (readOnly.Bytes(0, 0) == "on") {
        return {OpenStatus::ReadOnly, "the database server takes no writes (a standby?): name the primary, or all "
                                      "the hosts with target_session_attrs=read-write"};
    }
    // A commit returns once it is on disk (and on a synchronous standby,
    // when the server has one), whatever the server's default.
    if (PgResult sync = Exec(conn, "SHOW synchronous_commit"); sync.ok() && sync.Bytes(0, 0) == "off") {
        if (!Exec(conn, "SET synchronous_commit TO on").ok()) return {OpenStatus::CannotOpen, PgMessage(PQerrorMessage(conn))};
    }
    // A lock held by someone else must fail a call, not hang the loop.
    if (PgResult timeout = Exec(conn, "SHOW lock_timeout"); timeout.ok() && timeout.Bytes(0, 0) == "0") {
        Exec(conn, "SET lock_timeout TO '10s'");
    }
    // A turn holds the row lock of the counters, which every node's writing
    // turn waits for, and its statements follow each other within
    // milliseconds: a node that stands still inside one (stopped, or its
    // machine frozen) must not hold the cluster up for longer than this.
    // Its connection is ended then and its turn rolled back, which its
    // senders are told of when it runs again.
    if (PgResult idle = Exec(conn, "SHOW idle_in_transaction_session_timeout"); idle.ok() && idle.Bytes(0, 0) == "0") {
        Exec(conn, "SET idle_in_transaction_session_timeout TO '3s'");
    }
    return TakeLock(conn);
}

PgOpener::OpenResult PgOpener::TakeLock(PGconn* conn)
{
    // Shared among the nodes of one database (each claims a row of its own,
    // PgStore::ClaimNode); a server of the first schema took it alone, and is
    // still running when this cannot be had.
    const std::string take = std::string("SELECT pg_try_advisory_lock_shared(") + lockKeys + ")";
    PgResult taken = Exec(conn, take.c_str());
    if (!taken.ok()) return {OpenStatus::CannotOpen, PgMessage(PQerrorMessage(conn))};
    if (taken.Integer(0, 0) == 0) {
        return {OpenStatus::Locked, "in use by another server, of an older version that keeps the database alone"};
    }
    return {};
}

PgOpener::OpenResult PgOpener::Prepare(PGconn* conn)
{
    const auto failed = [conn](OpenStatus status) {
        OpenResult result{status, PgMessage(PQerrorMessage(conn))};
        Exec(conn, "ROLLBACK");
        return result;
    };
    if (!Exec(conn, "BEGIN").ok()) return failed(OpenStatus::CannotOpen);
    const std::string serialize = std::string("SELECT pg_advisory_xact_lock(") + schemaLockKeys + ")";
    if (!Exec(conn, serialize.c_str()).ok()) return failed(OpenStatus::CannotOpen);
    const std::string look = std::string("SELECT current_schema(), count(*) FILTER (WHERE tablename='") +
                             pgMigrationsTable + "'), count(*) FROM pg_tables WHERE schemaname=current_schema()";
    PgResult tables = Exec(conn, look.c_str());
    if (!tables.ok()) return failed(OpenStatus::CannotOpen);
    if (tables.IsNull(0, 0)) {
        Exec(conn, "ROLLBACK");
        return {OpenStatus::CannotOpen, "no schema to keep the tables in (search_path names none that exists)"};
    }
    const bool ours = tables.Integer(0, 1) == 1;
    if (!ours && tables.Integer(0, 2) != 0) {
        Exec(conn, "ROLLBACK");
        return {OpenStatus::NotOurs, "a database of another program: schema " + tables.Bytes(0, 0) +
                                         " has tables, but no " + pgMigrationsTable};
    }
    std::int64_t version = 0;
    if (ours) {
        const std::string steps = std::string("SELECT coalesce(max(version), 0) FROM ") + pgMigrationsTable;
        PgResult done = Exec(conn, steps.c_str());
        if (!done.ok()) return failed(OpenStatus::CannotOpen);
        version = done.Integer(0, 0);
        if (version < 1 || version > PgSchemaVersion()) {
            Exec(conn, "ROLLBACK");
            return {OpenStatus::NotOurs, "a Memotak database of version " + std::to_string(version) +
                                             ", which this server does not know"};
        }
    }
    if (version < PgSchemaVersion()) {
        if (OpenResult migrated = Migrate(conn, version); migrated.status != OpenStatus::Ready) return migrated;
    }
    if (!Exec(conn, "COMMIT").ok()) return failed(OpenStatus::CannotOpen);
    return {};
}

PgOpener::OpenResult PgOpener::Migrate(PGconn* conn, std::int64_t from)
{
    const auto failed = [conn] {
        // Not ours to make tables in: the database's owner must make them,
        // or grant CREATE on the schema.
        const std::string message = PgMessage(PQerrorMessage(conn));
        Exec(conn, "ROLLBACK");
        const bool readOnly = message.find("read-only") != std::string::npos;
        return OpenResult{readOnly ? OpenStatus::ReadOnly : OpenStatus::CannotOpen,
                          "cannot make its tables: " + message};
    };
    const std::string table = std::string("CREATE TABLE IF NOT EXISTS ") + pgMigrationsTable +
                              "(version integer PRIMARY KEY, applied_at timestamptz NOT NULL DEFAULT now())";
    if (!Exec(conn, table.c_str()).ok()) return failed();
    for (const PgMigration& migration : PgMigrations()) {
        if (migration.version <= from) continue;
        const std::string record =
            std::string("INSERT INTO ") + pgMigrationsTable + "(version) VALUES(" + std::to_string(migration.version) + ")";
        if (!Exec(conn, migration.sql).ok() || !Exec(conn, record.c_str()).ok()) return failed();
    }
    return {};
}

bool PgOpener::ReadCounters(PGconn* conn, Counters& counters, std::string& error)
{
    PgResult rows = Exec(conn, "SELECT name, value FROM counters");
    if (!rows.ok()) {
        error = "its counters cannot be read: " + PgMessage(PQerrorMessage(conn));
        return false;
    }
    std::int64_t id = 0, order = 0, reuseFrom = 1;
    for (int row = 0; row < rows.rows(); ++row) {
        const std::string name = rows.Bytes(row, 0);
        const std::int64_t value = std::strtoll(rows.Bytes(row, 1).c_str(), nullptr, 10);
        if (name == "next_id") id = value;
        if (name == "next_order") order = value;
        if (name == "reuse_from") reuseFrom = value;
    }
    if (id < 1) error = "its id counter is missing";
    if (order < 1 && error.empty()) error = "its order counter is missing";
    if (!error.empty()) return false;
    counters = {id, order, std::max<std::int64_t>(reuseFrom, 1)};
    return true;
}

}  // namespace memotak

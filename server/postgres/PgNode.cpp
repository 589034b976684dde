// PgStore's node: the row that says this server is one of those sharing the
// database and is alive. What makes a node dead is its silence: no
// heartbeat for over 10 s, or (for a second server under the same name) the
// connection that took the row gone from the database server.
#include <unistd.h>

#include <chrono>
#include <climits>
#include <random>
#include <thread>

#include "PgStore.h"

namespace memotak {

namespace {

// A holder of our name whose connection is still there may be a server just
// killed, whose connection the database server has not yet seen go: Open
// waits this long for it before it refuses.
constexpr std::chrono::seconds claimPatience{2};
constexpr std::chrono::milliseconds claimRetry{100};
constexpr std::chrono::milliseconds beatPatience{50};

std::string HostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "memotak-server";
    return name;
}

std::string NewToken()
{
    std::random_device random;
    std::string token = std::to_string(getpid()) + "-";
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
        token += part;
    }
    return token;
}

// Ours when the token is ours (our own connection of before); another's
// when its holder is dead: silent for over 10 s, or its connection gone.
// A holder whose connection shows no start time (another database user's,
// which pg_stat_activity hides) counts as alive while it beats.
constexpr const char* claimSql =
    "INSERT INTO nodes AS n(name, token, backend, backend_start, heartbeat)"
    " SELECT $1, $2, pg_backend_pid(), (SELECT backend_start FROM pg_stat_activity WHERE pid=pg_backend_pid()), now()"
    " ON CONFLICT(name) DO UPDATE SET token=excluded.token, backend=excluded.backend,"
    " backend_start=excluded.backend_start, heartbeat=excluded.heartbeat"
    " WHERE n.token=excluded.token OR n.heartbeat < now() - interval '10 seconds'"
    " OR NOT EXISTS (SELECT 1 FROM pg_stat_activity a WHERE a.pid=n.backend AND"
    " (a.backend_start IS NULL OR n.backend_start IS NULL OR a.backend_start=n.backend_start))"
    " RETURNING 1";

}  // namespace

PgStore::PgStore(EventLog& events, std::string node)
    : events_(events), node_(node.empty() ? HostName() : std::move(node)), token_(NewToken())
{
}

PgStore::OpenResult PgStore::ClaimNode(bool patient)
{
    const Clock::time_point until = Clock::now() + (patient ? claimPatience : Clock::duration::zero());
    for (;;) {
        PgParams params;
        params.Text(node_).Text(token_);
        PgResult claimed = Run("claim_node", claimSql, params);
        if (!claimed.ok()) {
            Fail(claimed);
            return {OpenStatus::CannotOpen, "cannot take its node's row: " + lastError_};
        }
        if (claimed.rows() == 1) {
            // Whatever the database holds of this name's presence is
            // written anew from ours.
            PgParams node;
            node.Text(node_);
            PgResult cleared = Run("clear_presence", "DELETE FROM presence WHERE node=$1", node);
            if (!cleared.ok()) {
                Fail(cleared);
                return {OpenStatus::CannotOpen, "cannot clear its node's presence: " + lastError_};
            }
            for (const auto& [user, sessions] : present_) presenceDirty_.insert(user);
            return {};
        }
        if (Clock::now() >= until) break;
        std::this_thread::sleep_for(claimRetry);
    }
    return {OpenStatus::Locked, "in use by another server under the node name " + node_ +
                                    ": give each server sharing the database a name of its own (--node)"};
}

void PgStore::LeaveNode()
{
    if (!Connected() || PQtransactionStatus(conn_) != PQTRANS_IDLE) return;
    PgParams params;
    params.Text(node_).Text(token_);
    Run("leave_node", "DELETE FROM nodes WHERE name=$1 AND token=$2", params);
}

void PgStore::Listen(asio::io_context& io)
{
    listener_ = std::make_unique<PgListener>(io, events_, opener_.Location(), node_, [this](std::string_view recipient) {
        if (wake_) wake_(recipient);
    });
    listener_->SetOwnBackend(Connected() ? PQbackendPID(conn_) : 0);
    listener_->Start();
}

bool PgStore::NotifyRecipients()
{
    if (turnRecipients_.empty() && !turnWakesEveryone_) return true;
    PgParams params;
    params.Text(PgListener::channel);
    std::string sql = "SELECT ";
    std::string name = "notify_everyone";
    if (turnWakesEveryone_) {
        sql += "pg_notify($1, '')";
    } else {
        int number = 2;
        for (const std::string& recipient : turnRecipients_) {
            if (number > 2) sql += ", ";
            sql += "pg_notify($1, $" + std::to_string(number++) + ")";
            params.Text(PgListener::Payload(recipient));
        }
        name = "notify_" + std::to_string(turnRecipients_.size());
    }
    PgResult sent = Run(name.c_str(), sql.c_str(), params);
    return sent.ok() || Fail(sent);
}

bool PgStore::Heartbeat()
{
    if (listener_) {
        listener_->SetOwnBackend(Connected() ? PQbackendPID(conn_) : 0);
        listener_->Check();
    }
    if (wakeEveryone_ && wake_) {
        wakeEveryone_ = false;
        wake_({});
    }
    if (inTurn_) return true;  // the next call beats
    // Once a second an attempt under way is given the patience of a start.
    // Taken on only by the calls that come, one step each, a handshake of
    // a few round trips would outlast its host's connect_timeout on a node
    // that nobody writes to, and the node would try again for ever: after
    // a first host that answers nothing, the next one is reached only here.
    if (!Connected() && opener_.Connecting()) Reconnect(beatPatience);
    PgParams params;
    params.Text(node_).Text(token_);
    PgResult beat = Read("node_heartbeat", "UPDATE nodes SET heartbeat=now() WHERE name=$1 AND token=$2", params);
    if (!beat.ok()) return false;
    if (beat.changed() == 0) {
        // Taken away as dead (this node stood still for over 10 s), or
        // taken by another server under our name.
        const OpenResult claimed = ClaimNode(false);
        if (claimed.status != OpenStatus::Ready) {
            if (!nodeLost_) events_.Error("node " + node_ + ": " + claimed.detail);
            nodeLost_ = true;
            return false;
        }
        events_.Warning("node " + node_ + ": its row had been taken away, as of a node silent for over 10 s; "
                        "taken again");
    }
    nodeLost_ = false;
    if (!SyncPresence()) return false;
    PgResult gone = Read("nodes_gone", "DELETE FROM nodes WHERE heartbeat < now() - interval '10 seconds'"
                                       " RETURNING name");
    if (!gone.ok()) return false;
    for (int row = 0; row < gone.rows(); ++row) {
        events_.Warning("node " + gone.Bytes(row, 0) + " has been silent for over 10 s: taken off the database's "
                        "nodes as dead");
    }
    return true;
}

void PgStore::SetPresent(std::string_view user, std::size_t sessions)
{
    const auto found = present_.find(user);
    if (sessions == 0) {
        if (found == present_.end()) return;
        present_.erase(found);
    } else if (found == present_.end()) {
        present_.emplace(user, sessions);
    } else {
        found->second = sessions;
    }
    presenceDirty_.emplace(user);
}

std::size_t PgStore::SessionsElsewhere(std::string_view user) const
{
    const auto found = elsewhere_.find(user);
    return found == elsewhere_.end() ? 0 : found->second;
}

bool PgStore::SyncPresence()
{
    // As many statements as users whose count changed since the last beat
    // (at most the sessions that came or went in a second).
    while (!presenceDirty_.empty()) {
        const std::string user = *presenceDirty_.begin();
        const auto found = present_.find(user);
        PgParams params;
        params.Text(node_).Bytes(user);
        PgResult written;
        if (found == present_.end()) {
            written = Read("absent", "DELETE FROM presence WHERE node=$1 AND name=$2", params);
        } else {
            params.Int4(static_cast<std::int32_t>(std::min<std::size_t>(found->second, 1 << 30)));
            written = Read("present", "INSERT INTO presence VALUES($1, $2, $3)"
                                      " ON CONFLICT(node, name) DO UPDATE SET sessions=excluded.sessions", params);
        }
        if (!written.ok()) return false;
        presenceDirty_.erase(presenceDirty_.begin());
    }
    // Only nodes that beat within the last 5 s: a dead node's sessions
    // leave the list well before its row is taken away.
    PgParams node;
    node.Text(node_);
    PgResult others = Read("elsewhere", "SELECT p.name, sum(p.sessions)::bigint FROM presence p JOIN nodes n"
                                        " ON n.name=p.node WHERE p.node<>$1 AND n.heartbeat > now() - interval"
                                        " '5 seconds' GROUP BY p.name", node);
    if (!others.ok()) return false;
    elsewhere_.clear();
    for (int row = 0; row < others.rows(); ++row) {
        elsewhere_[others.Bytes(row, 0)] = static_cast<std::size_t>(others.Integer(row, 1));
    }
    return true;
}

}  // namespace memotak

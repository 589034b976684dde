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
// The schedule's advisory lock: "Memo", 2 (1 is the database's own, shared;
// 3 the schema's, taken while it is looked at).
constexpr const char* scheduleLockKeys = "1298492783, 2";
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
    PgListener::Handlers handlers;
    handlers.wake = [this](std::string_view recipient) {
        if (wake_) wake_(recipient);
    };
    handlers.directory = [this](const DirectoryChange& change) {
        if (directoryWake_) directoryWake_(change);
    };
    handlers.fromNode = [this](int backend) { return IsNodeBackend(backend); };
    handlers.charges = [this](const RateCharge& charge) {
        if (charges_) charges_(charge);
    };
    handlers.orders = [this](const SessionOrder& order) {
        // A shedding is for the node it names alone, which writes what it
        // closed at once, for the next log-on anywhere to count.
        if (order.kind == SessionOrder::Kind::Shed && order.server != node_) return;
        if (orders_) orders_(order);
        if (order.kind == SessionOrder::Kind::Shed && !inTurn_) WritePresence();
    };
    listener_ = std::make_unique<PgListener>(io, events_, opener_.Location(), node_, std::move(handlers));
    listener_->SetOwnBackend(Connected() ? PQbackendPID(conn_) : 0);
    listener_->Start();
}

void PgStore::NoteChange(DirectoryChange::Kind kind, std::string_view name)
{
    if (turnChangesEverything_) return;
    auto& names = kind == DirectoryChange::Kind::User ? turnUsers_ : turnGroups_;
    if (names.contains(name)) return;
    if (turnUsers_.size() + turnGroups_.size() < PgListener::maxNamed) {
        names.emplace(name);
    } else {
        turnChangesEverything_ = true;
        turnUsers_.clear();
        turnGroups_.clear();
    }
}

void PgStore::ForgetTurnNotes()
{
    turnRecipients_.clear();
    turnWakesEveryone_ = false;
    turnUsers_.clear();
    turnGroups_.clear();
    turnChangesEverything_ = false;
    turnOrders_.clear();
    turnCharges_.clear();
}

void PgStore::Charge(const RateCharge& charge)
{
    if (charge.count == 0) return;
    // Bounded by the turn's messages and log-ons.
    turnCharges_[{charge.kind, charge.key}] += charge.count;
    if (inTurn_) return;
    // Outside a turn (what a committed purge gave back): told at once.
    for (std::string& payload : ChargePayloads()) {
        PgParams params;
        params.Text(PgListener::ratesChannel).Text(payload);
        if (!Read("notify_rates", "SELECT pg_notify($1, $2)", params).ok()) break;
    }
    turnCharges_.clear();
}

std::vector<std::string> PgStore::ChargePayloads() const
{
    std::vector<std::string> payloads;
    std::string charges;
    for (const auto& [what, count] : turnCharges_) {
        const std::string entry = PgListener::ChargeEntry(
            {what.first, what.second, static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 1u << 30))});
        if (charges.size() + entry.size() > PgListener::chargesPayloadBytes) {
            payloads.push_back(std::move(charges));
            charges.clear();
            if (payloads.size() == PgListener::maxChargePayloads) return payloads;
        }
        charges += entry;
    }
    if (!charges.empty()) payloads.push_back(std::move(charges));
    return payloads;
}

bool PgStore::NotifyRecipients()
{
    // One statement of up to maxNamed recipients, maxNamed users and
    // groups and the orders: pairs of channel and payload.
    std::vector<std::pair<const char*, std::string>> notes;
    if (turnWakesEveryone_) {
        notes.emplace_back(PgListener::channel, "");
    } else {
        for (const std::string& recipient : turnRecipients_) {
            notes.emplace_back(PgListener::channel, PgListener::Payload(recipient));
        }
    }
    if (turnChangesEverything_) {
        notes.emplace_back(PgListener::directoryChannel, "");
    } else {
        for (const std::string& user : turnUsers_) {
            notes.emplace_back(PgListener::directoryChannel,
                               PgListener::DirectoryPayload({DirectoryChange::Kind::User, user}));
        }
        for (const std::string& group : turnGroups_) {
            notes.emplace_back(PgListener::directoryChannel,
                               PgListener::DirectoryPayload({DirectoryChange::Kind::Group, group}));
        }
    }
    for (const SessionOrder& order : turnOrders_) {
        notes.emplace_back(PgListener::ordersChannel, PgListener::OrderPayload(order));
    }
    for (std::string& payload : ChargePayloads()) notes.emplace_back(PgListener::ratesChannel, std::move(payload));
    if (notes.empty()) return true;
    PgParams params;
    std::string sql = "SELECT ";
    int number = 1;
    for (const auto& [channel, payload] : notes) {
        if (number > 1) sql += ", ";
        sql += "pg_notify($" + std::to_string(number) + ", $" + std::to_string(number + 1) + ")";
        number += 2;
        params.Text(channel).Text(payload);
    }
    const std::string name = "notify_" + std::to_string(notes.size());
    PgResult sent = Run(name.c_str(), sql.c_str(), params);
    return sent.ok() || Fail(sent);
}

bool PgStore::IsNodeBackend(int backend)
{
    constexpr std::chrono::seconds keep{5};
    constexpr std::size_t most = 1024;  // backends of the database server
    const Clock::time_point now = Clock::now();
    if (const auto found = backends_.find(backend); found != backends_.end() && now < found->second.until) {
        return found->second.node;
    }
    if (backends_.size() >= most) backends_.clear();
    PgParams params;
    params.Int4(backend);
    PgResult look = Read("node_backend", "SELECT count(*) FROM nodes WHERE backend=$1", params);
    // When it cannot be looked up the connection is in trouble, and all is
    // read again once it is back: what it said is taken.
    if (!look.ok() || look.rows() != 1) return true;
    const bool node = look.Integer(0, 0) > 0;
    backends_[backend] = {node, now + keep};
    return node;
}

bool PgStore::TellOthers(const SessionOrder& order)
{
    if (order.text.size() > PgListener::orderTextBytes) {
        return Fail("the text is longer than the " + std::to_string(PgListener::orderTextBytes) +
                    " bytes an order carries to the other nodes");
    }
    if (inTurn_) {
        // Told with the turn's commit.
        turnOrders_.push_back(order);
        return true;
    }
    PgParams params;
    params.Text(PgListener::ordersChannel).Text(PgListener::OrderPayload(order));
    PgResult sent = Read("notify_order", "SELECT pg_notify($1, $2)", params);
    return sent.ok();
}

bool PgStore::TakeSchedule()
{
    if (schedule_ || inTurn_ || !Connected()) return schedule_;
    PgResult taken = Exec((std::string("SELECT pg_try_advisory_lock(") + scheduleLockKeys + ")").c_str());
    if (!taken.ok() || taken.rows() != 1) return Fail(taken);
    schedule_ = taken.Bytes(0, 0) == "t";
    if (schedule_) {
        events_.Info("node " + node_ + " runs the schedule (the sweep: purge and expiry) for the servers of the "
                     "database");
    }
    return schedule_;
}

bool PgStore::HoldsSchedule() { return schedule_ && Connected(); }

bool PgStore::Heartbeat()
{
    if (listener_) {
        listener_->SetOwnBackend(Connected() ? PQbackendPID(conn_) : 0);
        listener_->Check();
    }
    if (wakeEveryone_) {
        wakeEveryone_ = false;
        // What failed to be read while the connection was gone: the
        // directory as it is now, then every session's messages.
        if (directoryWake_) directoryWake_({});
        if (wake_) wake_({});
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
                                       " RETURNING name, backend, backend_start::text");
    if (!gone.ok()) return false;
    for (int row = 0; row < gone.rows(); ++row) {
        events_.Warning("node " + gone.Bytes(row, 0) + " has been silent for over 10 s: taken off the database's "
                        "nodes as dead");
        // A node that stands still (stopped, not killed) would keep its
        // connection, and with it the schedule's lock and any turn's row
        // lock, for ever: its connection is ended. Where this database
        // user may not end it, the lock stays with it (told once).
        if (gone.IsNull(row, 2)) continue;
        PgParams backend;
        backend.Int4(static_cast<std::int32_t>(gone.Integer(row, 1))).Text(gone.Bytes(row, 2));
        PgResult ended = Read("end_gone_node", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                               " WHERE pid=$1 AND backend_start=$2::timestamptz", backend);
        if (!ended.ok()) {
            events_.Warning("cannot end the connection of dead node " + gone.Bytes(row, 0) + ": " + lastError_);
        }
    }
    // The schedule's lock, when its holder has gone.
    if (!schedule_) TakeSchedule();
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

bool PgStore::WritePresence()
{
    // As many statements as users whose count changed since the last write
    // (at most the sessions that came or went in a second). In a turn they
    // stay to be written until it commits.
    for (auto it = presenceDirty_.begin(); it != presenceDirty_.end();) {
        const std::string user = *it;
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
        if (inTurn_) {
            presenceInTurn_.insert(user);
            ++it;
        } else {
            it = presenceDirty_.erase(it);
        }
    }
    return true;
}

std::optional<SessionsByServer> PgStore::SessionsAtOthers(std::string_view user)
{
    PgParams params;
    params.Text(node_).Bytes(user);
    PgResult others = Read("sessions_at_others", "SELECT p.node, p.sessions FROM presence p JOIN nodes n"
                                                 " ON n.name=p.node WHERE p.node<>$1 AND p.name=$2 AND n.heartbeat >"
                                                 " now() - interval '5 seconds'", params);
    if (!others.ok()) return std::nullopt;
    SessionsByServer sessions;
    for (int row = 0; row < others.rows(); ++row) {
        sessions[others.Bytes(row, 0)] = static_cast<std::size_t>(std::max<std::int64_t>(others.Integer(row, 1), 0));
    }
    return sessions;
}

bool PgStore::SyncPresence()
{
    if (!WritePresence()) return false;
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

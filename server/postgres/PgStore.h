// The store on a PostgreSQL server, through libpq: one connection, its
// writes of one turn of the event loop in one transaction. Sources:
// PgStore.cpp (turns, messages, the connection made again), PgDirectory.cpp
// (users and groups), PgSlices.cpp (the work in slices: an inbox emptied, a
// user removed, the purge), PgOpener (how a connection is made and
// readied, the lock, the schema checked and migrated), PgNode.cpp (the
// node's row, its heartbeat, presence, the commit's NOTIFYs, the
// schedule's lock), PgListener (the connection that listens for the other
// nodes' commits and orders), PgSchema.cpp (the schema and its migrations).
//
// Several servers (nodes) may share one database, each by a name of its
// own (the host name unless given): a row of the table nodes, its
// heartbeat written every second (Heartbeat). A second server under a name
// whose holder is alive is refused at its start, as a second server on an
// SQLite file is; a node silent for over 10 s is dead, and the others take
// its rows away. Ids and the order of storing are the database's, not a
// node's: each turn takes the counters' row lock as it begins, so the
// nodes' turns that write take turns. The connection also holds a shared
// advisory lock, which keeps out an older server that wants the database
// alone.
//
// A lost connection fails the turn it cuts (its senders are told) and the
// calls after it, and is made again, started at most once a second by a
// call outside a turn and taken on by the calls after it without ever
// waiting on the database: the hosts of a connection string that names
// several are tried in turn, each given its connect_timeout. A commit cut off on its way is looked up again on the new
// connection (pg_xact_status): what it stored is known, never guessed.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "EventLog.h"
#include "MessageStore.h"
#include "PgOpener.h"
#include "PgListener.h"
#include "PgQuery.h"

namespace memotak {

class PgStore final : public MessageStore {
public:
    // `node`: this server's name among those sharing the database; empty
    // for the host's name.
    explicit PgStore(EventLog& events, std::string node = {});
    ~PgStore() override;
    PgStore(const PgStore&) = delete;
    PgStore& operator=(const PgStore&) = delete;

    // `location`: a connection URI (postgresql://...). A `maxBytes` of 0
    // leaves the database's size to its server's disk.
    OpenResult Open(const std::string& location, std::uint64_t maxBytes = 0) override;

    std::optional<std::vector<StoredUser>> LoadUsers() override;
    bool LoadUser(std::string_view name, std::optional<StoredUser>& user) override;
    std::optional<UserCount> CountUsers() override;
    std::optional<BytesBySender> HeldBySender() override;
    bool AddUser(std::string_view name, bool selfMade, std::int64_t now) override;
    bool TouchUser(std::string_view name, std::int64_t now) override;
    bool MarkUsed(std::string_view name) override;
    std::optional<SignOnRecord> LoadSignOn(std::string_view name) override;
    std::optional<std::map<std::string, SignOnRecord, std::less<>>> LoadSignOns() override;
    bool SaveSignOn(std::string_view name, const SignOnRecord& record) override;
    std::optional<Removal> EmptyInbox(std::string_view name, std::int64_t now, std::size_t limit,
                                      Cursor& cursor) override;
    std::optional<Removal> RemoveUser(std::string_view name, std::int64_t now, const Cursor& cursor) override;

    std::optional<std::vector<StoredGroup>> LoadGroups() override;
    bool LoadGroup(std::string_view name, std::optional<StoredGroup>& group) override;
    bool AddGroup(std::string_view name, bool configured) override;
    bool RemoveGroup(std::string_view name) override;
    bool SetMember(std::string_view group, std::string_view member, bool isMember) override;

    bool BeginBatch() override;
    bool EndBatch(bool keep) override;

    AddStatus AddMessage(std::string_view recipient, StoredMessage& message) override;
    DeleteStatus MarkDeleted(std::string_view recipient, std::int32_t id, std::int64_t now) override;
    std::optional<std::vector<StoredMessage>> Inbox(std::string_view recipient, std::int64_t afterOrder,
                                                    std::size_t limit) override;
    std::optional<Removal> Purge(std::int64_t removeBefore, std::int64_t emptyBefore, std::size_t limit,
                                 Cursor& cursor) override;
    std::int64_t StoredMessages() override;
    std::uint64_t FileBytes() override;

    // The database server's own tools copy it (pg_dump, pg_basebackup).
    std::unique_ptr<StoreCopy> StartBackup(const std::string& path, std::string& error) override;

    bool CommitTurn() override;
    bool InTurn() const override { return inTurn_; }
    bool TurnLost() const override;
    const std::string& lastError() const override { return lastError_; }
    std::int64_t nextId() const override { return nextId_; }
    bool reusingIds() const override;
    std::uint64_t commits() const override { return commits_; }

    // Proves this node alive, about once a second, and takes away the rows
    // of nodes that have not proved it for over 10 s. Outside a turn only
    // (it waits for the next call otherwise). False when it could not.
    // Also checks the listening connection, and wakes everyone once the
    // store's connection is back. Never from inside a call of the room.
    bool Heartbeat();
    const std::string& node() const { return node_; }

    // Each commit wakes the other nodes for the recipients it stored for
    // (NOTIFY, which the database sends at the commit).
    bool Shared() const override { return true; }
    void SetWakeUp(WakeUp wake) override { wake_ = std::move(wake); }
    // Starts listening for the other nodes' commits on the loop; until
    // StopListening, which must come before the loop goes.
    void Listen(asio::io_context& io);
    void StopListening() { listener_.reset(); }
    // Written and read at each heartbeat.
    void SetPresent(std::string_view user, std::size_t sessions) override;
    std::size_t SessionsElsewhere(std::string_view user) const override;
    std::optional<SessionsByServer> SessionsAtOthers(std::string_view user) override;
    // Each commit that changed users or groups names them to the other
    // nodes (NOTIFY on the directory's channel), as it names recipients.
    void SetDirectoryWake(DirectoryWake wake) override { directoryWake_ = std::move(wake); }
    void SetSessionOrders(SessionOrders orders) override { orders_ = std::move(orders); }
    bool TellOthers(const SessionOrder& order) override;
    std::size_t OrderTextBytes() const override { return PgListener::orderTextBytes; }
    // The schedule runs on the node whose store connection holds a
    // session-level advisory lock, taken at the start and at each
    // heartbeat while another holds it; it goes with that connection.
    bool HoldsSchedule() override;
    // Told with the turn's NOTIFYs, a channel of their own.
    void Charge(const RateCharge& charge) override;
    void SetRateCharges(RateCharges charges) override { charges_ = std::move(charges); }

private:
    using Clock = std::chrono::steady_clock;

    OpenResult Connect();
    // Takes this node's row: a new one, our own of before, or that of a
    // dead holder of the name. Locked when a live server holds the name.
    OpenResult ClaimNode(bool patient);
    // Gives the name up, at a clean stop, so that a restart need not wait.
    void LeaveNode();
    bool ReadCounters();
    bool Connected() const;
    bool Usable();
    // `patience`: how long this call may wait for an attempt under way to
    // take its next steps (a new attempt is given startPatience).
    bool Reconnect(std::chrono::steady_clock::duration patience = {});
    // Whether the transaction was committed, as the server remembers it.
    std::optional<bool> WentThrough(const std::string& xid);
    PgResult Exec(const char* sql);
    // A statement prepared on this connection at its first use.
    PgResult Run(const char* name, const char* sql, const PgParams& params = {});
    // A read: once more on a new connection when the old one turns out
    // dead, as long as no turn is open.
    PgResult Read(const char* name, const char* sql, const PgParams& params = {});
    bool Fail(const PgResult& result);
    bool Fail(std::string why);
    bool BeginTurn();
    void Rollback();
    std::optional<std::int64_t> FreeIdFrom(std::int64_t from);
    std::optional<std::int32_t> TakeId();
    // The turn's NOTIFYs, sent by the database with its commit.
    bool NotifyRecipients();
    void NoteChange(DirectoryChange::Kind kind, std::string_view name);
    void ForgetTurnNotes();
    // True when `backend` is the store connection of a node in the table
    // nodes (looked up, and kept for a few seconds).
    bool IsNodeBackend(int backend);
    // The turn's charges as payloads of the rates' channel.
    std::vector<std::string> ChargePayloads() const;
    // Takes the schedule's lock when it is free; true when this node holds it.
    bool TakeSchedule();
    // Writes this node's changed presence and reads the other nodes'.
    bool SyncPresence();
    // Writes this node's changed presence: at once outside a turn, in it
    // inside one (each commit carries the log-ons and log-offs it follows,
    // so that another node's log-on, which waits for the turn's lock, counts
    // them). False when a write failed.
    bool WritePresence();

    EventLog& events_;
    PgOpener opener_;
    PGconn* conn_ = nullptr;
    std::uint64_t maxBytes_ = 0;
    std::set<std::string, std::less<>> prepared_;  // on this connection
    Clock::time_point nextAttempt_{};  // no new connection before this
    bool lost_ = false;           // the connection is gone and not yet made again
    std::string lostBecause_;     // what libpq said of it
    std::string turnXid_;         // the open turn's transaction
    std::string cutXid_;          // a transaction whose commit was cut off, not yet looked up
    bool inTurn_ = false;
    bool full_ = false;           // at its cap: no new messages
    Clock::time_point nextSizeCheck_{};
    // The id the next message gets while the range lasts; beyond its top,
    // ids are taken from free ones at or above reuseFrom_.
    std::int64_t nextId_ = 1;
    std::int64_t committedNextId_ = 1;
    std::int64_t reuseFrom_ = 1;
    std::int64_t committedReuseFrom_ = 1;
    std::int64_t nextOrder_ = 1;
    std::int64_t committedNextOrder_ = 1;  // messages stored below this are durable
    std::int64_t batchNextId_ = 1;  // the counters at BeginBatch
    std::int64_t batchNextOrder_ = 1;
    std::int64_t batchReuseFrom_ = 1;
    std::string lastError_;
    std::uint64_t commits_ = 0;
    std::string node_;
    std::string token_;        // this process's, in its node row
    bool nodeLost_ = false;    // our row was taken by another server: told once
    WakeUp wake_;
    bool wakeEveryone_ = false;  // the connection was made again: what failed to be read is read at the next beat
    std::unique_ptr<PgListener> listener_;
    std::set<std::string, std::less<>> turnRecipients_;  // of the open turn's messages, up to maxNamed
    bool turnWakesEveryone_ = false;  // more than that
    std::set<std::string, std::less<>> turnUsers_;   // changed by the open turn, up to maxNamed
    std::set<std::string, std::less<>> turnGroups_;
    bool turnChangesEverything_ = false;             // more than that
    std::vector<SessionOrder> turnOrders_;           // told at the open turn's commit
    // What the open turn let through of the rates, by kind and key.
    std::map<std::pair<RateCharge::Kind, std::string>, std::uint64_t> turnCharges_;
    RateCharges charges_;
    DirectoryWake directoryWake_;
    SessionOrders orders_;
    struct BackendLook {
        bool node = false;
        std::chrono::steady_clock::time_point until;
    };
    std::map<int, BackendLook> backends_;  // what IsNodeBackend found
    bool schedule_ = false;  // this connection holds the schedule's lock
    bool scheduleTold_ = false;
    std::map<std::string, std::size_t, std::less<>> present_;   // this node's sessions by user
    std::set<std::string, std::less<>> presenceDirty_;           // not yet written
    std::set<std::string, std::less<>> presenceInTurn_;          // written in the open turn
    std::map<std::string, std::size_t, std::less<>> elsewhere_;  // the other nodes' sessions by user
};

}  // namespace memotak

// What the room needs from durable storage, apart from how it is kept:
// users, groups, messages and deletions, each turn of the event loop's
// writes in one transaction, and an online copy. The SQLite store
// (sqlite/SqliteStore.h) is one implementation; another (a database server
// shared by two servers) is a class beside it, and the room does not change.
//
// The rules every implementation keeps: writes of one turn stand or fall
// together, and nothing written is handed out for delivery until
// CommitTurn() has made it durable. Every write says whether it was done,
// every read whether it could be read, and lastError() says why not.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "StoreCopy.h"

namespace memotak {

struct StoredMessage {
    std::int32_t id = 0;
    std::string sender;
    std::string stamp;  // "YYYY-MM-DD hh:mm:ss", as delivered
    std::string text;
    std::int64_t order = 0;  // the order of storing; rises for ever, unlike the id
};

struct StoredUser {
    std::string name;
    bool selfMade = false;
    bool used = false;          // has sent or received a message
    std::int64_t lastSeen = 0;  // seconds since the epoch
    std::size_t inbox = 0;      // undeleted messages
};

// How a user signs on, kept with the user, so that every server sharing
// the store reads the same binding at each sign-on.
struct SignOnRecord {
    std::string mechanism;  // how it last signed on: empty, "kerberos" or "first-use"
    // First use: the SHA-256 hashes (hex) of the secret the client held at
    // its last sign-on and of the one given with its last DONE. Both empty:
    // the name is not bound, and its next first-use sign-on binds it.
    std::string current;
    std::string issued;
};

struct StoredGroup {
    std::string name;  // with the group mark
    bool configured = false;  // named in the config file
    std::vector<std::string> members;
};

// What another server sharing the store changed in the user directory: a
// user's row (made, removed, logged on, first used), a group's (made,
// removed, its members), or anything (read it all again: what was changed
// while nobody listened).
struct DirectoryChange {
    enum class Kind { User, Group, Everything };
    Kind kind = Kind::Everything;
    std::string name;  // the user's or the group's (with its mark)
};

// What the administrator, at another server sharing the store, asked to be
// done to a user's sessions at every server.
// Or, from a server where a new session of a user would pass the sessions
// per user of the whole cluster: the server named is to close its oldest
// sessions of the user until it holds no more than `count` (so that the
// same order twice closes no more).
struct SessionOrder {
    enum class Kind { Kick, Error, Shed };
    Kind kind = Kind::Kick;
    std::string user;
    std::string text;    // an error's
    std::string server;  // a shedding's: where
    std::size_t count = 0;
};

// What a server let through of a rate: told to the other servers sharing
// the store with its turn's commit, which count it in their buckets too.
struct RateCharge {
    // HeldBytes, ReleasedBytes: what a sender's messages hold in the
    // store, for its quota, grown by a message stored or shrunk by a purge.
    enum class Kind { UserMessages, AddressMessages, AddressNewUsers, HeldBytes, ReleasedBytes };
    Kind kind = Kind::UserMessages;
    std::string key;  // the user, or the client's address
    std::uint32_t count = 0;
};

// Sessions of a user at each server sharing the store, by its name.
using SessionsByServer = std::map<std::string, std::size_t, std::less<>>;

// What messages hold in the store, by the user who sent them.
using BytesBySender = std::map<std::string, std::uint64_t, std::less<>>;

class MessageStore {
public:
    // Unreachable: a database server that cannot be reached now, which a
    // later start may find (the SQLite store never says it).
    enum class OpenStatus { Ready, CannotOpen, ReadOnly, Locked, NotOurs, Damaged, Unreachable };
    struct OpenResult {
        OpenResult(OpenStatus status = OpenStatus::Ready, std::string detail = {})
            : status(status), detail(std::move(detail))
        {
        }

        OpenStatus status = OpenStatus::Ready;
        std::string detail;  // why it is not ready; when ready, a warning or nothing
        // When ready: what the administrator must hear of (a log that stops
        // short) and what the store did about it (where the ids go on).
        std::vector<std::string> warnings;
        std::vector<std::string> notes;
    };
    enum class AddStatus { Stored, IdsSpent, Failed };
    enum class DeleteStatus { Deleted, NotFound, Failed };
    struct Removal {
        std::int64_t messages = 0;  // removed for good (RemoveUser, EmptyInbox: the undeleted ones it had)
        std::int64_t emptied = 0;   // their texts dropped, their ids still taken
        BytesBySender freed;        // what they held, by sender
        std::size_t looked = 0;     // messages looked at: fewer than the limit, none is left
    };
    // Where work in slices stands: the last message looked at, by the order
    // the work walks in. A fresh cursor starts at the beginning.
    struct Cursor {
        std::int64_t deletedAt = 0;  // Purge's walk is by deletion time, then order
        std::int64_t order = 0;
    };

    // What one message holds in the store: its text and, for its row, its
    // index entries, names and time stamp, a round figure. The quotas count
    // in it, whatever keeps the message.
    static std::uint64_t HeldBytes(std::string_view text) { return text.size() + 256; }

    virtual ~MessageStore() = default;

    // Opens the store at `location` (for SQLite a file, ":memory:" for one
    // that lives as long as the object) and checks it is whole and this
    // server's own. A `maxBytes` of 0 lets it grow as far as the disk allows.
    virtual OpenResult Open(const std::string& location, std::uint64_t maxBytes = 0) = 0;

    virtual std::optional<std::vector<StoredUser>> LoadUsers() = 0;
    // One user as the store has it now: false when it cannot be read;
    // `user` empty when there is no such user. (A store that other servers
    // share reads the one row; this reads them all.)
    virtual bool LoadUser(std::string_view name, std::optional<StoredUser>& user)
    {
        const auto users = LoadUsers();
        if (!users) return false;
        user.reset();
        for (const StoredUser& each : *users) {
            if (each.name == name) user = each;
        }
        return true;
    }
    virtual std::optional<BytesBySender> HeldBySender() = 0;
    // How many users the store holds, and how many of them are self-made.
    struct UserCount {
        std::size_t users = 0;
        std::size_t selfMade = 0;
    };
    virtual std::optional<UserCount> CountUsers()
    {
        const auto users = LoadUsers();
        if (!users) return std::nullopt;
        UserCount count{users->size(), 0};
        for (const StoredUser& user : *users) count.selfMade += user.selfMade ? 1 : 0;
        return count;
    }
    virtual bool AddUser(std::string_view name, bool selfMade, std::int64_t now) = 0;
    virtual bool TouchUser(std::string_view name, std::int64_t now) = 0;
    virtual bool MarkUsed(std::string_view name) = 0;
    // The user's sign-on, read afresh (inside the turn, so what the turn
    // wrote counts); an empty record for a user it does not hold. Nothing
    // when it cannot be read.
    virtual std::optional<SignOnRecord> LoadSignOn(std::string_view name) = 0;
    // Every user's sign-on that is not empty, for the administrator's list.
    virtual std::optional<std::map<std::string, SignOnRecord, std::less<>>> LoadSignOns() = 0;
    // Writes the user's sign-on (an empty record releases the name); false
    // also when the store holds no such user.
    virtual bool SaveSignOn(std::string_view name, const SignOnRecord& record) = 0;
    // Looks at up to `limit` messages stored for the user after `cursor` and
    // drops their texts; the undeleted ones count as deleted `now`, so that
    // their ids stay taken until the purge. The first slices of removing a
    // user who holds many.
    virtual std::optional<Removal> EmptyInbox(std::string_view name, std::int64_t now, std::size_t limit,
                                              Cursor& cursor) = 0;
    // Removes the user and the texts of the messages stored for it after
    // `cursor` (all of them with a fresh one), as EmptyInbox does.
    virtual std::optional<Removal> RemoveUser(std::string_view name, std::int64_t now, const Cursor& cursor) = 0;

    virtual std::optional<std::vector<StoredGroup>> LoadGroups() = 0;
    // One group (with its mark) as the store has it now, as LoadUser.
    virtual bool LoadGroup(std::string_view name, std::optional<StoredGroup>& group)
    {
        const auto groups = LoadGroups();
        if (!groups) return false;
        group.reset();
        for (const StoredGroup& each : *groups) {
            if (each.name == name) group = each;
        }
        return true;
    }
    // Makes the group or sets whether the config file names it.
    virtual bool AddGroup(std::string_view name, bool configured) = 0;
    virtual bool RemoveGroup(std::string_view name) = 0;
    virtual bool SetMember(std::string_view group, std::string_view member, bool isMember) = 0;

    // Writes between these two stand or fall together inside the turn: a
    // group's fan-out, which must reach all its members or none.
    virtual bool BeginBatch() = 0;
    // Keeps or takes back what was written since BeginBatch. False when
    // the batch could not be ended: the turn is lost then (TurnLost).
    virtual bool EndBatch(bool keep) = 0;

    // Gives the new message its id: rising by one, and once the 32-bit
    // range the clients read is spent, the lowest free ones from the bottom
    // again (see docs/server.md, "Storage").
    virtual AddStatus AddMessage(std::string_view recipient, StoredMessage& message) = 0;
    virtual DeleteStatus MarkDeleted(std::string_view recipient, std::int32_t id, std::int64_t now) = 0;
    // Committed, undeleted messages of `recipient` stored after `afterOrder`,
    // in the order they were stored; nullopt when they cannot be read.
    virtual std::optional<std::vector<StoredMessage>> Inbox(std::string_view recipient, std::int64_t afterOrder,
                                                            std::size_t limit) = 0;
    // Up to `limit` messages deleted at or before `removeBefore` are removed
    // for good, their ids free again; the texts of those deleted at or before
    // `emptyBefore` are dropped while their ids stay taken. Both count
    // against the limit; the walk goes on from `cursor`, so that slices
    // never look at the same emptied message twice.
    virtual std::optional<Removal> Purge(std::int64_t removeBefore, std::int64_t emptyBefore, std::size_t limit,
                                         Cursor& cursor) = 0;
    virtual std::int64_t StoredMessages() = 0;
    virtual std::uint64_t FileBytes() = 0;

    // Begins an online copy into `path`, a new file (made 0600; never one
    // that exists, nor through a symbolic link). Null with a reason when it
    // cannot begin.
    virtual std::unique_ptr<StoreCopy> StartBackup(const std::string& path, std::string& error) = 0;

    // Ends the turn's transaction. False when it could not be made durable:
    // everything written since the last commit is gone then.
    virtual bool CommitTurn() = 0;
    // True while the turn has written something not yet committed.
    virtual bool InTurn() const = 0;
    // True when a failed write has taken the whole turn's transaction with it.
    virtual bool TurnLost() const = 0;
    virtual const std::string& lastError() const = 0;
    virtual std::int64_t nextId() const = 0;
    virtual bool reusingIds() const = 0;
    virtual std::uint64_t commits() const = 0;

    // Called on the event loop when messages were stored for `recipient`
    // (empty: for anyone, when who cannot be told), by another server
    // sharing the store; the room reads them with Inbox, after the last it
    // delivered to each session.
    using WakeUp = std::function<void(std::string_view recipient)>;
    // True when other servers write to the store too: what reaches a
    // recipient's sessions is then read from it, in the order of storing,
    // also what this server stored itself. A store of one server never
    // wakes anyone.
    virtual bool Shared() const { return false; }
    virtual void SetWakeUp(WakeUp wake) { (void)wake; }
    // Presence across the servers sharing the store: this server's count
    // of `user`'s sessions (told whenever it changes; the store writes it
    // when it can), and the others' sessions of `user` as last read (their
    // sessions, for as long as they prove themselves alive).
    virtual void SetPresent(std::string_view user, std::size_t sessions) { (void)user, (void)sessions; }
    virtual std::size_t SessionsElsewhere(std::string_view user) const { return (void)user, 0; }
    // The sessions of `user` at each other server as the store has them
    // now: inside a turn, which holds the store's lock, what every other
    // server's log-ons had committed. nullopt when they cannot be read.
    virtual std::optional<SessionsByServer> SessionsAtOthers(std::string_view user)
    {
        return (void)user, SessionsByServer{};
    }
    // Called on the event loop when another server sharing the store has
    // committed a change of the directory; the room reads it with LoadUser,
    // LoadGroup or, for anything, LoadUsers and LoadGroups.
    using DirectoryWake = std::function<void(const DirectoryChange& change)>;
    virtual void SetDirectoryWake(DirectoryWake wake) { (void)wake; }
    // The administrator's orders for sessions: told to every other server
    // (false, with lastError, when they cannot be told), and called on the
    // event loop when another server tells one.
    using SessionOrders = std::function<void(const SessionOrder& order)>;
    virtual void SetSessionOrders(SessionOrders orders) { (void)orders; }
    virtual bool TellOthers(const SessionOrder& order) { return (void)order, true; }
    // The longest error text an order carries to the other servers.
    virtual std::size_t OrderTextBytes() const { return std::size_t(-1); }
    // True while this server is the one of those sharing the store that
    // runs the schedule (the sweep: the purge of deleted messages and the
    // expiry of unused users), so that it runs on one at a time; a store of
    // one server always is.
    virtual bool HoldsSchedule() { return true; }
    // The rates and quotas shared: what this server let through in the
    // open turn (told at its commit, forgotten with a turn that fails; told
    // at once outside a turn), and what the others tell, called on the
    // event loop.
    virtual void Charge(const RateCharge& charge) { (void)charge; }
    using RateCharges = std::function<void(const RateCharge& charge)>;
    virtual void SetRateCharges(RateCharges charges) { (void)charges; }
};

}  // namespace memotak

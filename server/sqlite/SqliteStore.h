// The durable store: users, messages and deletions in one SQLite database in
// WAL mode. Writes of one turn of the event loop share one transaction, so a
// burst costs one sync; nothing written is handed out for delivery until
// CommitTurn() has made it durable. Every write says whether it was done;
// every read says whether it could be read.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "IdMark.h"
#include "SqliteStatement.h"
#include "StoreBackup.h"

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

struct StoredGroup {
    std::string name;  // with the group mark
    bool configured = false;  // named in the config file
    std::vector<std::string> members;
};

// What messages hold in the store, by the user who sent them.
using BytesBySender = std::map<std::string, std::uint64_t, std::less<>>;

class MessageStore {
public:
    enum class OpenStatus { Ready, CannotOpen, ReadOnly, Locked, NotOurs, Damaged };
    struct OpenResult {
        OpenStatus status = OpenStatus::Ready;
        std::string detail;
    };
    enum class AddStatus { Stored, IdsSpent, Failed };
    enum class DeleteStatus { Deleted, NotFound, Failed };
    struct Removal {
        std::int64_t messages = 0;  // removed for good
        BytesBySender freed;        // what they held, by sender
    };

    // What one message holds in the store: its text and, for its row, its
    // index entries, names and time stamp, a round figure.
    static std::uint64_t HeldBytes(std::string_view text) { return text.size() + 256; }

    MessageStore();
    ~MessageStore();
    MessageStore(const MessageStore&) = delete;
    MessageStore& operator=(const MessageStore&) = delete;

    // ":memory:" gives a store that lives as long as this object. A
    // `maxBytes` of 0 lets the file grow as far as the disk allows. A file
    // has its id mark beside it (IdMark: PATH-ids), and its log is checked
    // for commits that SQLite's replay will drop (WalCheck).
    OpenResult Open(const std::string& path, std::uint64_t maxBytes = 0);
    // What a ready Open found that the administrator must hear of (a log
    // that stops short), and what it did about the ids.
    const std::vector<std::string>& openWarnings() const { return openWarnings_; }
    const std::vector<std::string>& openNotes() const { return openNotes_; }

    std::optional<std::vector<StoredUser>> LoadUsers();
    std::optional<BytesBySender> HeldBySender();
    bool AddUser(std::string_view name, bool selfMade, std::int64_t now);
    bool TouchUser(std::string_view name, std::int64_t now);
    bool MarkUsed(std::string_view name);
    // Removes the user and the texts of every message stored for it; the
    // messages count as deleted `now`, so that their ids stay taken until
    // the purge. `messages` are the undeleted ones it had.
    std::optional<Removal> RemoveUser(std::string_view name, std::int64_t now);

    std::optional<std::vector<StoredGroup>> LoadGroups();
    // Makes the group or sets whether the config file names it.
    bool AddGroup(std::string_view name, bool configured);
    bool RemoveGroup(std::string_view name);
    bool SetMember(std::string_view group, std::string_view member, bool isMember);

    // Writes between these two stand or fall together inside the turn: a
    // group's fan-out, which must reach all its members or none.
    bool BeginBatch();
    // Keeps or takes back what was written since BeginBatch. False when it
    // was to be kept and could not be: then it is taken back, or, when not
    // even that works, the whole turn is (TurnLost). False too when it was
    // to be taken back and the turn is lost.
    bool EndBatch(bool keep);

    // Gives the new message its id: rising by one, and once the 32-bit
    // range the clients read is spent, the lowest free ones from the bottom
    // again (see README, "Storage").
    AddStatus AddMessage(std::string_view recipient, StoredMessage& message);
    DeleteStatus MarkDeleted(std::string_view recipient, std::int32_t id, std::int64_t now);
    // Committed, undeleted messages of `recipient` stored after `afterOrder`,
    // in the order they were stored; nullopt when they cannot be read.
    std::optional<std::vector<StoredMessage>> Inbox(std::string_view recipient, std::int64_t afterOrder,
                                                    std::size_t limit);
    // Up to `limit` messages deleted at or before `removeBefore` are removed
    // for good, their ids free again; the texts of those deleted at or before
    // `emptyBefore` are dropped while their ids stay taken.
    std::optional<Removal> Purge(std::int64_t removeBefore, std::int64_t emptyBefore, std::size_t limit);
    std::int64_t StoredMessages();
    std::uint64_t FileBytes();

    // Begins an online copy of the database into `path`, a new file (made
    // 0600; never one that exists, nor through a symbolic link). Null with
    // a reason when it cannot begin.
    std::unique_ptr<StoreBackup> StartBackup(const std::string& path, std::string& error);

    // Ends the turn's transaction. False when it could not be made durable:
    // everything written since the last commit is gone then.
    bool CommitTurn();
    bool InTurn() const { return inTurn_; }
    // True when a failed write has taken the whole turn's transaction with it.
    bool TurnLost() const;
    const std::string& lastError() const { return lastError_; }
    std::int64_t nextId() const { return nextId_; }
    bool reusingIds() const;
    std::uint64_t commits() const { return commits_; }

private:
    OpenResult Prepare();
    OpenResult CheckIntact();
    bool Migrate(std::int64_t from);
    bool CheckSynchronous();
    bool Exec(const char* sql);
    bool BeginTurn();
    void Rollback();
    bool Fail();
    std::optional<std::int64_t> FreeIdFrom(std::int64_t from);
    std::optional<std::int32_t> TakeId();
    SqliteStatement& Statement(std::unique_ptr<SqliteStatement>& slot, const char* sql);

    sqlite3* db_ = nullptr;
    bool inTurn_ = false;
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
    IdMark idMark_;
    std::vector<std::string> openWarnings_, openNotes_;

    std::unique_ptr<SqliteStatement> insertMessage_, markDeleted_, inbox_, addUser_, touchUser_, markUsed_,
        saveCounters_, freeId_;
};

}  // namespace memotak

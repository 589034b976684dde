// The durable store: users, messages and deletions in one SQLite database in
// WAL mode. Writes of one turn of the event loop share one transaction, so a
// burst costs one sync; nothing written is handed out for delivery until
// CommitTurn() has made it durable.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SqliteStatement.h"
#include "StoreBackup.h"

namespace memotak {

struct StoredMessage {
    std::int32_t id = 0;
    std::string sender;
    std::string stamp;  // "YYYY-MM-DD hh:mm:ss", as delivered
    std::string text;
};

struct StoredUser {
    std::string name;
    bool selfMade = false;
    std::int64_t lastSeen = 0;  // seconds since the epoch
    std::size_t inbox = 0;      // undeleted messages
};

class MessageStore {
public:
    enum class OpenStatus { Ready, CannotOpen, ReadOnly, Locked, NotOurs };
    struct OpenResult {
        OpenStatus status = OpenStatus::Ready;
        std::string detail;
    };
    enum class AddStatus { Stored, IdsSpent, Failed };

    MessageStore();
    ~MessageStore();
    MessageStore(const MessageStore&) = delete;
    MessageStore& operator=(const MessageStore&) = delete;

    // ":memory:" gives a store that lives as long as this object. A
    // `maxBytes` of 0 lets the file grow as far as the disk allows.
    OpenResult Open(const std::string& path, std::uint64_t maxBytes = 0);

    std::vector<StoredUser> LoadUsers();
    bool AddUser(std::string_view name, bool selfMade, std::int64_t now);
    bool TouchUser(std::string_view name, std::int64_t now);
    bool RemoveUser(std::string_view name);

    // Gives the new message its id. Ids rise by one, never repeat, and end
    // at the top of the 32-bit range the clients read.
    AddStatus AddMessage(std::string_view recipient, const StoredMessage& message, std::int32_t& id);
    bool MarkDeleted(std::string_view recipient, std::int32_t id, std::int64_t now);
    // Committed, undeleted messages of `recipient` after `afterId`, oldest first.
    std::vector<StoredMessage> Inbox(std::string_view recipient, std::int32_t afterId, std::size_t limit);
    // Removes messages deleted at or before `deletedBefore`; returns how many.
    std::int64_t PurgeDeleted(std::int64_t deletedBefore);
    std::int64_t StoredMessages();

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
    std::uint64_t commits() const { return commits_; }

private:
    OpenResult Prepare();
    bool CreateSchema();
    bool Exec(const char* sql);
    bool BeginTurn();
    void Rollback();
    bool Fail();
    SqliteStatement& Statement(std::unique_ptr<SqliteStatement>& slot, const char* sql);

    sqlite3* db_ = nullptr;
    bool inTurn_ = false;
    std::int64_t nextId_ = 1;           // the id the next message gets
    std::int64_t committedNextId_ = 1;  // messages below this id are durable
    std::string lastError_;
    std::uint64_t commits_ = 0;

    std::unique_ptr<SqliteStatement> insertMessage_, markDeleted_, inbox_, addUser_, touchUser_,
        saveNextId_;
};

}  // namespace memotak

// The store on SQLite: one database in WAL mode. Writes of one turn of the
// event loop share one transaction, so a burst costs one sync. The schema
// and its migrations are in SqliteSchema.cpp; how its file is opened,
// checked and migrated, in SqliteOpener.cpp.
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
#include "MessageStore.h"
#include "SqliteStatement.h"
#include "StoreBackup.h"

namespace memotak {

class SqliteStore final : public MessageStore {
public:
    SqliteStore();
    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    // ":memory:" gives a store that lives as long as this object. A file has
    // its id mark beside it (IdMark: PATH-ids), and its log is checked for
    // commits that SQLite's replay will drop (WalCheck): a ready result says
    // what it found and did.
    OpenResult Open(const std::string& path, std::uint64_t maxBytes = 0) override;

    std::optional<std::vector<StoredUser>> LoadUsers() override;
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

    std::unique_ptr<StoreCopy> StartBackup(const std::string& path, std::string& error) override;

    bool CommitTurn() override;
    bool InTurn() const override { return inTurn_; }
    bool TurnLost() const override;
    const std::string& lastError() const override { return lastError_; }
    std::int64_t nextId() const override { return nextId_; }
    bool reusingIds() const override;
    std::uint64_t commits() const override { return commits_; }

private:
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

    std::unique_ptr<SqliteStatement> insertMessage_, markDeleted_, inbox_, addUser_, touchUser_, markUsed_,
        saveCounters_, freeId_, loadSignOn_, saveSignOn_;
};

}  // namespace memotak

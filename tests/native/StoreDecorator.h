// A store that hands every call on to another one: a test derives from it
// and overrides the one call it makes fail, so the room meets a store in a
// state that a real one reaches only after billions of messages or on a
// broken disk.
#pragma once

#include <memory>
#include <utility>

#include "MessageStore.h"

namespace store_decorator {

using namespace memotak;

// Implements the MessageStore interface by passing each call, with its arguments unchanged, to the
// store it owns and returning that store's result as it came. The inner store is given no pointer
// back to this object, so calls it makes on its own methods do not pass through a derived class's
// override. State such as an open batch or the next id lives in the inner store alone, so an
// override that does not forward leaves that state untouched.
class StoreDecorator : public MessageStore {
public:
    // Takes sole ownership. `inner` must not be null, since the methods dereference it unchecked;
    // a test that wants to reach the inner store later has to keep a raw pointer before the move.
    explicit StoreDecorator(std::unique_ptr<MessageStore> inner) : inner_(std::move(inner)) {}

    OpenResult Open(const std::string& location, std::uint64_t maxBytes) override
    {
        return inner_->Open(location, maxBytes);
    }
    std::optional<std::vector<StoredUser>> LoadUsers() override { return inner_->LoadUsers(); }
    std::optional<BytesBySender> HeldBySender() override { return inner_->HeldBySender(); }
    bool AddUser(std::string_view name, bool selfMade, std::int64_t now) override
    {
        return inner_->AddUser(name, selfMade, now);
    }
    bool TouchUser(std::string_view name, std::int64_t now) override { return inner_->TouchUser(name, now); }
    bool MarkUsed(std::string_view name) override { return inner_->MarkUsed(name); }
    std::optional<SignOnRecord> LoadSignOn(std::string_view name) override { return inner_->LoadSignOn(name); }
    std::optional<std::map<std::string, SignOnRecord, std::less<>>> LoadSignOns() override
    {
        return inner_->LoadSignOns();
    }
    bool SaveSignOn(std::string_view name, const SignOnRecord& record) override
    {
        return inner_->SaveSignOn(name, record);
    }
    // The cursor goes through by reference, so whatever the inner store writes to it reaches the
    // caller; an override that fails without forwarding leaves it as it was.
    std::optional<Removal> EmptyInbox(std::string_view name, std::int64_t now, std::size_t limit,
                                      Cursor& cursor) override
    {
        return inner_->EmptyInbox(name, now, limit, cursor);
    }
    std::optional<Removal> RemoveUser(std::string_view name, std::int64_t now, const Cursor& cursor) override
    {
        return inner_->RemoveUser(name, now, cursor);
    }
    std::optional<std::vector<StoredGroup>> LoadGroups() override { return inner_->LoadGroups(); }
    bool AddGroup(std::string_view name, bool configured) override { return inner_->AddGroup(name, configured); }
    bool RemoveGroup(std::string_view name) override { return inner_->RemoveGroup(name); }
    bool SetMember(std::string_view group, std::string_view member, bool isMember) override
    {
        return inner_->SetMember(group, member, isMember);
    }
    bool BeginBatch() override { return inner_->BeginBatch(); }
    // An override that returns false without forwarding leaves the inner store with a begun batch
    // that it was not told to end.
    bool EndBatch(bool keep) override { return inner_->EndBatch(keep); }
    // `message` is not const: changes the inner store makes to it are seen by the caller, also
    // through this layer.
    AddStatus AddMessage(std::string_view recipient, StoredMessage& message) override
    {
        return inner_->AddMessage(recipient, message);
    }
    DeleteStatus MarkDeleted(std::string_view recipient, std::int32_t id, std::int64_t now) override
    {
        return inner_->MarkDeleted(recipient, id, now);
    }
    std::optional<std::vector<StoredMessage>> Inbox(std::string_view recipient, std::int64_t afterOrder,
                                                    std::size_t limit) override
    {
        return inner_->Inbox(recipient, afterOrder, limit);
    }
    std::optional<Removal> Purge(std::int64_t removeBefore, std::int64_t emptyBefore, std::size_t limit,
                                 Cursor& cursor) override
    {
        return inner_->Purge(removeBefore, emptyBefore, limit, cursor);
    }
    std::int64_t StoredMessages() override { return inner_->StoredMessages(); }
    std::uint64_t FileBytes() override { return inner_->FileBytes(); }
    // The copy returned is the inner store's own object, not wrapped, so calls on it go past this
    // class and its overrides.
    std::unique_ptr<StoreCopy> StartBackup(const std::string& path, std::string& error) override
    {
        return inner_->StartBackup(path, error);
    }
    bool CommitTurn() override { return inner_->CommitTurn(); }
    bool InTurn() const override { return inner_->InTurn(); }
    bool TurnLost() const override { return inner_->TurnLost(); }
    // The string belongs to the inner store, which knows nothing of a failure an override made up;
    // such a test overrides this as well if the reason matters.
    const std::string& lastError() const override { return inner_->lastError(); }
    std::int64_t nextId() const override { return inner_->nextId(); }
    bool reusingIds() const override { return inner_->reusingIds(); }
    std::uint64_t commits() const override { return inner_->commits(); }

private:
    std::unique_ptr<MessageStore> inner_;
};

}  // namespace store_decorator

// The office's groups as the room serves them: their data (GroupDirectory),
// the config file's groups set at every start, whom a group reaches and who
// may write to it, and the admin commands that change them. Storing and
// delivering a group's message is the room's; what a group is, is decided
// here. Single-threaded, like the room.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "AdminWork.h"
#include "EventLog.h"
#include "GroupDirectory.h"
#include "MessageStore.h"
#include "ServerConfig.h"
#include "UserDirectory.h"

namespace memotak {

class OfficeGroups {
public:
    // What the groups need of the room's turn: the admin commands answer
    // once their change is durable.
    class Turn {
    public:
        // Commits the turn now; false when it could not be made durable.
        virtual bool CommitNow() = 0;
        // After a failed write: ends the turn when the write took it with it.
        virtual void FailIfLost() = 0;

    protected:
        ~Turn() = default;
    };

    OfficeGroups(const ServerConfig& config, UserDirectory& users, MessageStore& store, EventLog& events, Turn& turn);
    OfficeGroups(const OfficeGroups&) = delete;
    OfficeGroups& operator=(const OfficeGroups&) = delete;

    // Reads the stored groups and sets the config file's; false when the
    // store could not be read or written.
    bool Load();

    const GroupDirectory& directory() const { return groups_; }
    // True when `name` is a group this server serves, the built-in one too.
    bool Serves(std::string_view name) const;
    // How many of the group's members are logged on.
    std::size_t OnlineMembers(std::string_view group) const;
    // `sender` empty: the administrator.
    bool MayWriteTo(std::string_view group, std::string_view sender) const;
    // Takes a removed user out of every group.
    void DropMember(std::string_view user) { groups_.DropMember(user); }
    // The group as another server sharing the store left it: made, its
    // members set, or (when `stored` is empty) gone. False when it cannot be read.
    bool Sync(std::string_view name);
    // Every group as the store has it now.
    bool SyncAll();

    // Admin commands; `name` with or without the mark.
    AdminResult Add(std::string_view name);
    AdminResult Remove(std::string_view name);
    // `changes`: one line per member, "+NAME" to add, "-NAME" to take out.
    AdminResult ChangeMembers(std::string_view name, std::string_view changes);
    AdminResult Report() const;

private:
    bool Configure();
    void Apply(std::string_view name, const StoredGroup* stored);
    std::string NameRefusal(std::string_view name) const;
    std::string MembersText(std::string_view group) const;

    const ServerConfig& config_;
    UserDirectory& users_;
    MessageStore& store_;
    EventLog& events_;
    Turn& turn_;
    GroupDirectory groups_;
};

}  // namespace memotak

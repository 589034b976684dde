/*
 * Keeps the map of users in step with the tallies its bounds are checked against: how many names
 * fold alike, how many bytes the user list takes, and how many users and bytes are self-made.
 * Enroll and Disenroll change the map and the tallies together, and SetSelfMade moves one user's
 * share. None of them checks a bound, so Refusal, or ListBytesRefusal for a group's line, has to
 * be asked before a name is added.
 */
#include "UserDirectory.h"

#include "Protocol.h"

namespace memotak {

std::string FoldedName(std::string_view name)
{
    std::string folded;
    folded.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (IsInvisibleByte(byte)) continue;
        // The bytes "Jo", 0xAD, "E", 0xA0, "B" fold to "joe b": the first odd byte is dropped
        // above, the second becomes a blank.
        folded.push_back(byte == 0xA0 ? ' ' : c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return folded;
}

UserDirectory::User* UserDirectory::Find(std::string_view name)
{
    if (name.empty()) return nullptr;
    const auto found = users_.find(name);
    return found == users_.end() ? nullptr : &found->second;
}

const UserDirectory::User* UserDirectory::Find(std::string_view name) const
{
    return const_cast<UserDirectory*>(this)->Find(name);
}

bool UserDirectory::TakenAlike(std::string_view name) const { return foldedNames_.contains(FoldedName(name)); }

// The halves round down: of 5 users at most 2 may be self-made, and of the list's 65527 bytes at
// most 32763.
std::string UserDirectory::Refusal(std::string_view name, bool selfMade) const
{
    const std::size_t line = wire::UserListLineSize(name);
    if (users_.size() + 1 > maxUsers_) return "User directory full: " + std::to_string(maxUsers_) + " users";
    if (std::string full = ListBytesRefusal(name); !full.empty()) return full;
    // Self-made users fill half the directory at most: the administrator's
    // users always find room beside them.
    if (selfMade && (selfMadeCount_ + 1 > maxUsers_ / 2 || selfMadeBytes_ + line > ListBudget() / 2)) {
        return "User directory full: self-made users fill their half of it";
    }
    return {};
}

std::string UserDirectory::ListBytesRefusal(std::string_view name) const
{
    if (listBytes_ + wire::UserListLineSize(name) <= ListBudget()) return {};
    return "User list full: with '" + std::string(name) + "' the user list would take more than the " +
           std::to_string(userListCapacity) + " bytes a client reads in one frame";
}

UserDirectory::Users::iterator UserDirectory::Enroll(std::string name, bool selfMade)
{
    const std::size_t line = wire::UserListLineSize(name);
    ++foldedNames_[FoldedName(name)];
    listBytes_ += line;
    if (selfMade) {
        ++selfMadeCount_;
        selfMadeBytes_ += line;
    }
    // The name must be new: try_emplace would leave an existing user in place, with the tallies
    // above already raised. It comes last because it moves the name they read.
    const auto [entry, made] = users_.try_emplace(std::move(name));
    entry->second.selfMade = selfMade;
    return entry;
}

void UserDirectory::SetSelfMade(User& user, std::string_view name, bool selfMade)
{
    if (user.selfMade == selfMade) return;
    const std::size_t line = wire::UserListLineSize(name);
    user.selfMade = selfMade;
    if (selfMade) {
        ++selfMadeCount_;
        selfMadeBytes_ += line;
    } else {
        --selfMadeCount_;
        selfMadeBytes_ -= line;
    }
}

void UserDirectory::Disenroll(Users::iterator user)
{
    const std::size_t line = wire::UserListLineSize(user->first);
    SetSelfMade(user->second, user->first, false);
    listBytes_ -= line;
    const auto folded = foldedNames_.find(FoldedName(user->first));
    if (folded != foldedNames_.end() && --folded->second == 0) foldedNames_.erase(folded);
    // Erased last, since the lines above read the name from the entry itself.
    users_.erase(user);
}

void UserDirectory::AddListLine(std::string_view name) { listBytes_ += wire::UserListLineSize(name); }

void UserDirectory::DropListLine(std::string_view name) { listBytes_ -= wire::UserListLineSize(name); }

}  // namespace memotak

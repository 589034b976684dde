// The user directory as the room keeps it: every user with what the room
// knows of them, and the bounds that keep the directory, and so the user
// list every client reads in one frame, within what a client can take.
// The groups' names are lines of the same list, so they are counted here
// too. Single-threaded, like the room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Participant.h"
#include "RateBucket.h"

namespace memotak {

class UserDirectory {
public:
    // The longest frame the present client takes: the whole user list must fit.
    static constexpr std::size_t userListCapacity = 65536;

    struct User {
        std::vector<Participant*> sessions;  // oldest first
        std::size_t inbox = 0;
        bool selfMade = false;
        bool used = false;
        std::int64_t lastSeen = 0;
        RateBucket sending;
        RateBucket signOnFailures;  // first-use secrets refused for this name
        // Another server sharing the store has stored for it since `inbox`
        // was counted: counted again before it is held to the inbox limit,
        // at most once a second (the room's clock), as when it looks full.
        bool inboxUnsure = false;
        std::int64_t inboxCountedAt = -1;
    };
    using Users = std::map<std::string, User, std::less<>>;  // sorted: the user list's order

    // `maxUsers`: the directory's bound; self-made users fill half at most.
    explicit UserDirectory(std::size_t maxUsers) : maxUsers_(maxUsers) {}

    User* Find(std::string_view name);
    const User* Find(std::string_view name) const;
    Users& users() { return users_; }
    const Users& users() const { return users_; }
    std::size_t size() const { return users_.size(); }
    // True when a user's name is equal to `name` but for the case of A-Z.
    bool TakenAlike(std::string_view name) const;

    // Why a new user of that name does not fit; empty when it does.
    std::string Refusal(std::string_view name, bool selfMade) const;
    // Why one more line of that name would not fit the user list; empty when it would.
    std::string ListBytesRefusal(std::string_view name) const;

    Users::iterator Enroll(std::string name, bool selfMade);
    void SetSelfMade(User& user, std::string_view name, bool selfMade);
    void Disenroll(Users::iterator user);
    // A line of the user list that is no user's: a group's.
    void AddListLine(std::string_view name);
    void DropListLine(std::string_view name);

    // The user list's room for names: the frame, less its keyword and framing.
    static constexpr std::size_t ListBudget() { return userListCapacity - (1 + 7 + 1); }

private:
    std::size_t maxUsers_;
    Users users_;
    std::map<std::string, std::size_t, std::less<>> foldedNames_;  // names folded to small letters, and how many
    std::size_t listBytes_ = 0;  // what the users and groups add to the user list's frame
    std::size_t selfMadeCount_ = 0;
    std::size_t selfMadeBytes_ = 0;
};

// Names that differ only in the case of A-Z look alike in a note's title.
// Bytes the client shows as nothing: the soft hyphen (0xAD in every Windows
// ANSI code page) and the bytes Windows-1252, the Western offices' code
// page, leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D). "js\xADmith"
// would pass for jsmith. Bytes that are letters in 1252 stay allowed even
// where another code page hides them (0xFD and 0xFE, the marks of writing
// direction in 1255 and 1256, are the Icelandic letters ý and þ in 1252).
inline bool IsInvisibleByte(unsigned char c)
{
    return c == 0xAD || c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
}

// Names that differ only in the case of A-Z, in a byte shown as nothing or
// in a no-break space for a blank look alike in a note's title.
std::string FoldedName(std::string_view name);

}  // namespace memotak

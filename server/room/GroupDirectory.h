// The office's groups as the room keeps them: each a name in the user list
// that stands for its members. A group's name begins with the group mark,
// which no user's name may begin with, so a group never passes for a person
// and no person for a group. The built-in group of everyone has no members
// of its own: it stands for every user of the directory.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace memotak {

inline constexpr char groupMark = '@';

bool BearsGroupMark(std::string_view name);
// The name with the mark in front, as the user list shows it.
std::string WithGroupMark(std::string_view name);
// The text as each member gets it: "[to @sales] " before what was written,
// since the protocol has no field that says where a message went.
std::string MarkAsToGroup(std::string_view group, std::string_view text);

class GroupDirectory {
public:
    using Members = std::set<std::string, std::less<>>;
    struct Group {
        Members members;
        bool configured = false;  // named in the config file, which sets it at start
    };
    using Groups = std::map<std::string, Group, std::less<>>;  // sorted: the user list's order

    // `everyone`: the built-in group's name without the mark; empty: none.
    explicit GroupDirectory(std::string_view everyone);

    const Group* Find(std::string_view name) const;
    Group* Find(std::string_view name);
    bool IsEveryone(std::string_view name) const { return !everyone_.empty() && name == everyone_; }
    const std::string& everyone() const { return everyone_; }
    const Groups& groups() const { return groups_; }
    // True when a group's name is equal to `name` but for the case of A-Z,
    // the built-in one included.
    bool TakenAlike(std::string_view name) const;

    Group& Add(const std::string& name, bool configured);
    void Remove(std::string_view name);
    // Takes a removed user out of every group.
    void DropMember(std::string_view user);

private:
    std::string everyone_;
    Groups groups_;
};

}  // namespace memotak

/*
 * Keeps the groups in a map keyed by exact name, while the clash check ignores the case of A-Z.
 * The constructor puts the built-in group in everyone_ and not in the map, so Find does not see it
 * and IsEveryone answers for it. Find and Add take a name as given, so the mark must already be in
 * front.
 */
#include "GroupDirectory.h"

#include <algorithm>

namespace memotak {

namespace {

bool SameFolded(std::string_view a, std::string_view b)
{
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

}  // namespace

bool BearsGroupMark(std::string_view name) { return !name.empty() && name.front() == groupMark; }

std::string WithGroupMark(std::string_view name)
{
    // "sales" and "@sales" both give "@sales"; an empty name gives "@", which is why the
    // constructor leaves an empty one alone.
    return BearsGroupMark(name) ? std::string(name) : std::string(1, groupMark) + std::string(name);
}

std::string MarkAsToGroup(std::string_view group, std::string_view text)
{
    return "[to " + std::string(group) + "] " + std::string(text);
}

GroupDirectory::GroupDirectory(std::string_view everyone)
    : everyone_(everyone.empty() ? std::string() : WithGroupMark(everyone))
{
}

const GroupDirectory::Group* GroupDirectory::Find(std::string_view name) const
{
    const auto found = groups_.find(name);
    return found == groups_.end() ? nullptr : &found->second;
}

GroupDirectory::Group* GroupDirectory::Find(std::string_view name)
{
    const auto found = groups_.find(name);
    return found == groups_.end() ? nullptr : &found->second;
}

bool GroupDirectory::TakenAlike(std::string_view name) const
{
    if (!everyone_.empty() && SameFolded(name, everyone_)) return true;
    // The map is sorted by exact case, so a lookup for "@sales" would miss "@Sales"; hence the
    // scan.
    return std::any_of(groups_.begin(), groups_.end(),
                       [name](const auto& group) { return SameFolded(name, group.first); });
}

GroupDirectory::Group& GroupDirectory::Add(const std::string& name, bool configured)
{
    // A name already present keeps its members; only its configured flag changes.
    Group& group = groups_[name];
    group.configured = configured;
    return group;
}

void GroupDirectory::Remove(std::string_view name)
{
    if (const auto found = groups_.find(name); found != groups_.end()) groups_.erase(found);
}

void GroupDirectory::DropMember(std::string_view user)
{
    for (auto& [name, group] : groups_) {
        if (const auto member = group.members.find(user); member != group.members.end()) group.members.erase(member);
    }
}

}  // namespace memotak

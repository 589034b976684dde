/*
 * Keeps the groups in memory in step with the store and with the user list, where a served group
 * has a line of its own. Groups change by three routes: Load() and then Configure() at the start,
 * Sync() and SyncAll() through Apply() for what another server stored, and the administrator's
 * Add(), Remove() and ChangeMembers(). The administrator's commands write the store first, commit
 * through the turn and only then touch memory, so a failed write leaves the served groups as they
 * were. A group added to or taken out of `groups_` needs the matching AddListLine() or
 * DropListLine().
 */
#include "OfficeGroups.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "AdminMark.h"
#include "MessageRoom.h"
#include "Protocol.h"
#include "RoomCommon.h"

namespace memotak {

using namespace room_rules;

OfficeGroups::OfficeGroups(const ServerConfig& config, UserDirectory& users, MessageStore& store, EventLog& events,
                           Turn& turn)
    : config_(config), users_(users), store_(store), events_(events), turn_(turn), groups_(config.everyoneGroup)
{
}

// A stored group that Load() or Apply() refused is not in `groups_`, so it is not served although
// the store still holds it.
bool OfficeGroups::Serves(std::string_view name) const
{
    return BearsGroupMark(name) && (groups_.Find(name) != nullptr || groups_.IsEveryone(name));
}

// Counts users, not sessions: a member with two sessions here and one elsewhere adds 1. An unknown
// group gives 0.
std::size_t OfficeGroups::OnlineMembers(std::string_view group) const
{
    // Logged on here, or at another server that shares the store.
    const auto online = [this](std::string_view name) {
        // A member name the directory lacks counts as offline, without asking the store about it.
        const auto user = users_.users().find(name);
        return user != users_.users().end() && (!user->second.sessions.empty() || store_.SessionsElsewhere(name) > 0);
    };
    // The everyone group has no member set to walk; the directory itself is its membership.
    if (groups_.IsEveryone(group)) {
        return static_cast<std::size_t>(std::count_if(users_.users().begin(), users_.users().end(), [this](const auto& user) {
            return !user.second.sessions.empty() || store_.SessionsElsewhere(user.first) > 0;
        }));
    }
    const GroupDirectory::Group* found = groups_.Find(group);
    if (found == nullptr) return 0;
    return static_cast<std::size_t>(std::count_if(found->members.begin(), found->members.end(), online));
}

bool OfficeGroups::MayWriteTo(std::string_view group, std::string_view sender) const
{
    // The administrator may always; the everyone group may be kept to a
    // list of announcers.
    if (sender.empty() || !groups_.IsEveryone(group) || config_.announceFrom.empty()) return true;
    // Both sides are folded, so an announcer's name in the config need not be spelled just as the
    // sender's.
    const std::string folded = Folded(sender);
    return std::any_of(config_.announceFrom.begin(), config_.announceFrom.end(),
                       [&folded](const std::string& name) { return Folded(name) == folded; });
}

// Empty when the name may be served. `name` comes with its mark and must not be empty, as
// substr(1) would throw. Callers first make sure that the group is not there yet: the likeness
// test is meant for new names.
std::string OfficeGroups::NameRefusal(std::string_view name) const
{
    const std::string_view bare = name.substr(1);
    // The bare name is tested for a mark too, so a name that carries the mark twice is refused.
    if (!MessageRoom::IsCarriableName(name) || !IsPlainName(bare) || BearsGroupMark(bare) ||
        BearsAdministratorMark(name)) {
        return "Invalid group name";
    }
    if (groups_.TakenAlike(name)) return "Group name too like an existing group's";
    return users_.ListBytesRefusal(name);
}

bool OfficeGroups::Load()
{
    const auto stored = store_.LoadGroups();
    if (!stored) {
        events_.Error("cannot read the groups: " + store_.lastError());
        return false;
    }
    // The everyone group takes its line first, so the list's room is judged with it when the
    // stored names are checked.
    if (!groups_.everyone().empty()) users_.AddListLine(groups_.everyone());
    for (const StoredGroup& entry : *stored) {
        // Each entry is checked against those already added: of two names too alike, the one the
        // store gives first is served. A refused entry only costs a warning and stays stored.
        if (const std::string refusal = NameRefusal(entry.name); !refusal.empty()) {
            events_.Warning("group " + Quoted(entry.name) + " not served: " + refusal);
            continue;
        }
        GroupDirectory::Group& group = groups_.Add(entry.name, entry.configured);
        group.members.insert(entry.members.begin(), entry.members.end());
        users_.AddListLine(entry.name);
    }
    // Last, because it compares the config with the groups just read, their members and their
    // `configured` marks.
    return Configure();
}

bool OfficeGroups::Configure()
{
    // The config file's groups are what it says at every start: made,
    // their members set; a group it named before and names no more goes.
    std::set<std::string, std::less<>> named;
    for (const GroupRule& rule : config_.groups) {
        const std::string name = WithGroupMark(rule.name);
        GroupDirectory::Group* group = groups_.Find(name);
        if (group == nullptr) {
            if (const std::string refusal = NameRefusal(name); !refusal.empty()) {
                events_.Warning("config: group " + Quoted(name) + " not made: " + refusal);
                continue;
            }
            users_.AddListLine(name);
            group = &groups_.Add(name, true);
        }
        named.insert(name);
        GroupDirectory::Members members;
        for (const std::string& member : rule.members) {
            // An unknown member does not stop the group: it is made with the others, or with no
            // members at all.
            if (users_.Find(member) != nullptr) {
                members.insert(member);
            } else {
                events_.Warning("config: group " + Quoted(name) + ": no user " + Quoted(member) + "; left out");
            }
        }
        // Also called for a group that exists, so one the administrator made becomes the config's
        // once the config names it.
        bool stored = store_.AddGroup(name, true);
        // With A and B as members and B and C in the config, A is written out here, then B and C
        // are written in below. After the first failure `stored` stays false and skips the
        // remaining writes.
        for (const std::string& member : group->members) {
            if (!members.contains(member)) stored = stored && store_.SetMember(name, member, false);
        }
        for (const std::string& member : members) stored = stored && store_.SetMember(name, member, true);
        if (!stored) {
            events_.Error("cannot store group " + Quoted(name) + ": " + store_.lastError());
            return false;
        }
        group->configured = true;
        group->members = std::move(members);
    }
    // Names are gathered first, so the walk over the groups is over before Remove() changes them.
    std::vector<std::string> dropped;
    for (const auto& [name, group] : groups_.groups()) {
        if (group.configured && !named.contains(name)) dropped.push_back(name);
    }
    for (const std::string& name : dropped) {
        if (!store_.RemoveGroup(name)) {
            events_.Error("cannot remove group " + Quoted(name) + ": " + store_.lastError());
            return false;
        }
        groups_.Remove(name);
        users_.DropListLine(name);
        events_.Info("group " + Quoted(name) + " removed: no longer in the config");
    }
    return true;
}

// Brings memory to what the store holds and writes nothing back. Null `stored` means the group is
// gone; applying that to a group unknown here does nothing, so a repeated change does no harm.
void OfficeGroups::Apply(std::string_view name, const StoredGroup* stored)
{
    GroupDirectory::Group* group = groups_.Find(name);
    if (stored == nullptr) {
        if (group == nullptr) return;
        groups_.Remove(name);
        users_.DropListLine(name);
        events_.Info("group " + Quoted(name) + " removed at another server");
        return;
    }
    if (group == nullptr) {
        // Its name was checked where it was made; this server's own rules
        // still hold for what it serves.
        if (const std::string refusal = NameRefusal(name); !refusal.empty()) {
            events_.Warning("group " + Quoted(name) + " made at another server is not served: " + refusal);
            return;
        }
        users_.AddListLine(name);
        group = &groups_.Add(std::string(name), stored->configured);
        events_.Info("group " + Quoted(name) + " made at another server");
    }
    group->configured = stored->configured;
    // The set is replaced, not merged: with A and B here, B and C stored and C unknown to the
    // directory, only B remains.
    group->members.clear();
    // Only members this server knows of: a user it does not know yet comes
    // with its own change, which reads its groups again.
    for (const std::string& member : stored->members) {
        if (users_.Find(member) != nullptr) group->members.insert(member);
    }
}

// False only when the store could not be read; the group here then stays as it was. A group
// refused by its name still gives true.
bool OfficeGroups::Sync(std::string_view name)
{
    // The everyone group comes from the config, so there is no stored entry to follow.
    if (groups_.IsEveryone(name)) return true;
    std::optional<StoredGroup> stored;
    if (!store_.LoadGroup(name, stored)) {
        events_.Error("cannot read group " + Quoted(name) + " as another server changed it: " + store_.lastError());
        return false;
    }
    // A read that succeeds but leaves `stored` empty means the group was removed.
    Apply(name, stored ? &*stored : nullptr);
    return true;
}

bool OfficeGroups::SyncAll()
{
    const auto stored = store_.LoadGroups();
    // Returning before the comparison matters: a failed read taken for an empty list would remove
    // every group here.
    if (!stored) {
        events_.Error("cannot read the groups again: " + store_.lastError());
        return false;
    }
    std::set<std::string, std::less<>> named;
    for (const StoredGroup& group : *stored) {
        named.insert(group.name);
        Apply(group.name, &group);
    }
    // What memory has and the store does not was removed elsewhere. The names are copied out
    // before Apply() changes the groups.
    std::vector<std::string> gone;
    for (const auto& [name, group] : groups_.groups()) {
        if (!named.contains(name)) gone.push_back(name);
    }
    for (const std::string& name : gone) Apply(name, nullptr);
    return true;
}

AdminResult OfficeGroups::Add(std::string_view name)
{
    const std::string group = WithGroupMark(name);
    // An exact match is answered before NameRefusal(), so the administrator reads that the group
    // exists and not that its name is too like another.
    if (groups_.Find(group) != nullptr || groups_.IsEveryone(group)) return {"Group exists: " + group, {}};
    if (std::string refusal = NameRefusal(group); !refusal.empty()) return {refusal, {}};
    const std::string notWritten = "Group not stored: the server cannot write its directory";
    if (!store_.AddGroup(group, false)) {
        events_.Error("cannot store group " + Quoted(group) + ": " + store_.lastError());
        turn_.FailIfLost();
        return {notWritten, {}};
    }
    // Until the commit succeeds neither the group nor its list line exists in memory, so there is
    // nothing to undo.
    if (!turn_.CommitNow()) return {notWritten, {}};
    groups_.Add(group, false);
    users_.AddListLine(group);
    events_.Info("group " + Quoted(group) + " made by the administrator");
    return {{}, "made " + group};
}

AdminResult OfficeGroups::Remove(std::string_view name)
{
    const std::string group = WithGroupMark(name);
    if (groups_.IsEveryone(group)) return {"The everyone group is set by everyone-group in the config", {}};
    const GroupDirectory::Group* found = groups_.Find(group);
    if (found == nullptr) return {"No such group", {}};
    // Copied now, because `found` points at the group that Remove() takes away before the report
    // is written.
    const bool configured = found->configured;
    const std::string notWritten = "Group not removed: the server cannot write its directory";
    if (!store_.RemoveGroup(group)) {
        events_.Error("cannot remove group " + Quoted(group) + ": " + store_.lastError());
        turn_.FailIfLost();
        return {notWritten, {}};
    }
    if (!turn_.CommitNow()) return {notWritten, {}};
    groups_.Remove(group);
    users_.DropListLine(group);
    events_.Info("group " + Quoted(group) + " removed by the administrator");
    std::string report = "removed " + group;
    if (configured) report += "; it is in the config file and comes back at the next start";
    return {{}, report};
}

// Every line is parsed and checked before the first write, so one bad line changes nothing. With
// no lines at all it only reports the present members.
AdminResult OfficeGroups::ChangeMembers(std::string_view name, std::string_view changes)
{
    const std::string group = WithGroupMark(name);
    if (groups_.IsEveryone(group)) return {"The everyone group has every user as its member", {}};
    GroupDirectory::Group* found = groups_.Find(group);
    if (found == nullptr) return {"No such group", {}};
    std::vector<std::pair<std::string, bool>> wanted;
    std::string_view source = changes;
    std::string_view line;
    while (wire::PopLine(source, line)) {
        // A sign alone is refused; "+A" is the shortest line that passes.
        if (line.size() < 2 || (line.front() != '+' && line.front() != '-')) return {"Bad member change", {}};
        const std::string member(line.substr(1));
        const bool adding = line.front() == '+';
        // Only additions need a known user, so a member the directory no longer has can still be
        // taken out.
        if (adding && users_.Find(member) == nullptr)
            return {std::string(MessageRoom::noSuchUser) + ": " + Quoted(member), {}};
        wanted.emplace_back(member, adding);
    }
    if (!wanted.empty()) {
        const std::string notWritten = "Members not changed: the server cannot write its directory";
        bool stored = store_.BeginBatch();
        for (const auto& [member, adding] : wanted) stored = stored && store_.SetMember(group, member, adding);
        // EndBatch() stands first in the test so that the batch is closed after a failed write
        // too, with `stored` telling it how the writes went.
        if (!store_.EndBatch(stored) || !stored) {
            events_.Error("cannot change group " + Quoted(group) + ": " + store_.lastError());
            turn_.FailIfLost();
            return {notWritten, {}};
        }
        if (!turn_.CommitNow()) return {notWritten, {}};
        // Looked up again, since CommitNow() runs the turn's code in between and the earlier
        // pointer is not relied on across it.
        found = groups_.Find(group);
        if (found == nullptr) return {notWritten, {}};
        // Applied in the order written to the store: "+A" followed by "-A" leaves A out in both.
        // Taking out a name that is no member does nothing.
        for (const auto& [member, adding] : wanted) {
            if (adding) {
                found->members.insert(member);
            } else if (const auto it = found->members.find(member); it != found->members.end()) {
                found->members.erase(it);
            }
        }
        events_.Info("members of " + Quoted(group) + " changed by the administrator");
    }
    std::string report = group + ": " + MembersText(group);
    if (!wanted.empty() && found->configured)
        report += "; it is in the config file, which sets its members at the next start";
    return {{}, report};
}

// Empty for an unknown group, "no members" for a known one without any, otherwise the names as "A,
// B".
std::string OfficeGroups::MembersText(std::string_view group) const
{
    const GroupDirectory::Group* found = groups_.Find(group);
    if (found == nullptr) return {};
    std::string text;
    for (const std::string& member : found->members) text += (text.empty() ? "" : ", ") + member;
    return text.empty() ? "no members" : text;
}

AdminResult OfficeGroups::Report() const
{
    std::string report;
    // One line per group, fields parted by tabs: name, members=3, online=1, kind, then the names
    // if there are any. The break goes before each line but the first, so the report does not end
    // in one.
    const auto line = [&](const std::string& name, std::size_t members, const std::string& kind,
                          const std::string& who) {
        if (!report.empty()) report.push_back('\n');
        report += name + "\tmembers=" + std::to_string(members) + "\tonline=" + std::to_string(OnlineMembers(name)) +
                  "\t" + kind + (who.empty() ? "" : "\t" + who);
    };
    if (!groups_.everyone().empty()) {
        std::string who;
        // The label goes before the first name only, as in "announce-from A, B"; with no
        // announcers the field is left off.
        for (const std::string& name : config_.announceFrom) who += (who.empty() ? "announce-from " : ", ") + name;
        line(groups_.everyone(), users_.users().size(), "built-in", who);
    }
    for (const auto& [name, group] : groups_.groups()) {
        line(name, group.members.size(), group.configured ? "config" : "admin-made", MembersText(name));
    }
    return {{}, report};
}

}  // namespace memotak

// The room's groups: loading and configuring them, writing to one, and the
// admin commands that change them.
#include "MessageRoom.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "AdminMark.h"
#include "Protocol.h"
#include "RoomCommon.h"

namespace memotak {

using namespace room_rules;

// ---------------------------------------------------------------------------
// Groups

std::size_t MessageRoom::OnlineMembers(std::string_view group) const
{
    const auto online = [this](std::string_view name) {
        const auto user = directory_.users().find(name);
        return user != directory_.users().end() && !user->second.sessions.empty();
    };
    if (groups_.IsEveryone(group)) {
        return static_cast<std::size_t>(
            std::count_if(directory_.users().begin(), directory_.users().end(), [](const auto& user) { return !user.second.sessions.empty(); }));
    }
    const GroupDirectory::Group* found = groups_.Find(group);
    if (found == nullptr) return 0;
    return static_cast<std::size_t>(std::count_if(found->members.begin(), found->members.end(), online));
}

bool MessageRoom::MayWriteTo(std::string_view group, const Session* session) const
{
    // The administrator may always; the everyone group may be kept to a
    // list of announcers.
    if (session == nullptr || !groups_.IsEveryone(group) || config_.announceFrom.empty()) return true;
    const std::string sender = Folded(session->user);
    return std::any_of(config_.announceFrom.begin(), config_.announceFrom.end(),
                       [&sender](const std::string& name) { return Folded(name) == sender; });
}

void MessageRoom::StoreToGroup(std::string_view from, std::string_view group, std::string_view text,
                               const Answer& answer, const Session* session)
{
    const auto refuse = [&](std::string why) {
        ++services_.stats.messagesRefused;
        answer({0, std::move(why), {}, {}});
    };
    if (!MayWriteTo(group, session)) {
        return refuse(Refusal("Not sent: only the users the administrator names may write to " + std::string(group),
                              Quoted(session->user)));
    }
    if (!IsCarriableName(from)) return refuse(Refusal("Invalid sender name", Quoted(from)));
    const std::string marked = MarkAsToGroup(group, text);
    if (text.size() > config_.limits.textBytes || DeliveredFrameSize(from, marked) > clientFrameCapacity) {
        return refuse(Refusal("Message too long", std::to_string(text.size()) + " bytes from " + Quoted(from) +
                                                      " to " + std::string(group)));
    }
    // Every member but the sender, who has it on screen already; a full
    // inbox is passed over and told, and does not stop the others.
    std::vector<std::string> recipients, full;
    const auto consider = [&](const std::string& name, const User& user) {
        if (session != nullptr && name == session->user) return;
        (user.inbox >= config_.limits.inboxMessages ? full : recipients).push_back(name);
    };
    if (groups_.IsEveryone(group)) {
        for (const auto& [name, user] : directory_.users()) consider(name, user);
    } else {
        for (const std::string& member : groups_.Find(group)->members) {
            if (const auto user = directory_.users().find(member); user != directory_.users().end()) consider(member, user->second);
        }
    }
    if (recipients.empty()) {
        if (!full.empty()) {
            services_.events.Info("message to " + std::string(group) + " not stored: every inbox full [" +
                                  Listed(full) + "]");
            return refuse("Inbox full: " + Listed(full));
        }
        return refuse(Refusal(std::string(group) + " has no members to write to", Quoted(from)));
    }
    User* sender = session != nullptr ? Find(session->user) : nullptr;
    if (sender != nullptr) {
        if (std::string why = SenderRefusal(*sender, *session, marked, recipients.size()); !why.empty()) {
            return refuse(std::move(why));
        }
    }
    std::string report = "stored for " + std::to_string(recipients.size()) + " members of " + std::string(group);
    std::string notice;
    if (!full.empty()) {
        report += "; not for " + Listed(full) + ": inbox full";
        notice = "Not delivered to " + Listed(full) + ": inbox full";
        // The names in brackets: a flood of these is one kind of line to the event log.
        services_.events.Info("message to " + std::string(group) + " not stored for full inboxes [" + Listed(full) +
                              "]");
    }
    const Answer told = [answer, report, notice](const Outcome& outcome) {
        answer({outcome.id, outcome.refusal, outcome.refusal.empty() ? report : "",
                outcome.refusal.empty() ? notice : ""});
    };
    if (!FanOut(from, recipients, marked, told, sender != nullptr ? std::string_view(session->user) : "")) {
        ++services_.stats.messagesRefused;
    }
}

bool MessageRoom::FanOut(std::string_view from, const std::vector<std::string>& recipients, const std::string& text,
                         const Answer& answer, std::string_view sender)
{
    // One batch: every member gets the message with an id of its own, or
    // none does.
    StoredMessage message{0, std::string(from), Stamp(services_.clock()), text};
    std::vector<std::int32_t> ids;
    MessageStore::AddStatus status = services_.store.BeginBatch() ? MessageStore::AddStatus::Stored
                                                                  : MessageStore::AddStatus::Failed;
    for (std::size_t i = 0; i < recipients.size() && status == MessageStore::AddStatus::Stored; ++i) {
        status = services_.store.AddMessage(recipients[i], message);
        ids.push_back(message.id);
    }
    const bool kept = services_.store.EndBatch(status == MessageStore::AddStatus::Stored);
    if (status == MessageStore::AddStatus::IdsSpent) {
        services_.events.Error("every message id is in use: the message is refused");
        answer({0, "No message ids left on the server", {}, {}});
        return false;
    }
    if (status == MessageStore::AddStatus::Failed || !kept) {
        services_.events.Error("cannot store a group message: " + services_.store.lastError());
        answer({0, std::string(notStored), {}, {}});
        if (services_.store.TurnLost()) FailTurn();
        return false;
    }
    const Answer ignored = [](const Outcome&) {};
    const std::uint64_t held = MessageStore::HeldBytes(text);
    for (std::size_t i = 0; i < recipients.size(); ++i) {
        User& recipient = *Find(recipients[i]);
        ++recipient.inbox;
        held_[std::string(from)] += held;
        MarkUsed(recipients[i], recipient);
        // The sender hears once, when the last copy is durable.
        pending_.push_back({i + 1 == recipients.size() ? answer : ignored, std::string(from), recipients[i], ids[i],
                            held, wire::BuildMessageFrame(wire::ReadTimestamp(message.stamp), from, ids[i], text)});
    }
    if (User* user = Find(sender)) MarkUsed(sender, *user);
    services_.requestTurnEnd();
    return true;
}

void MessageRoom::PostToGroup(std::string_view from, std::string_view group, std::string_view text, Answer answer)
{
    const std::string name = WithGroupMark(group);
    if (groups_.Find(name) == nullptr && !groups_.IsEveryone(name)) return answer({0, "No such group", {}, {}});
    StoreToGroup(from, name, text, answer, nullptr);
}

void MessageRoom::PostToEveryone(std::string_view from, std::string_view text, Answer answer)
{
    if (groups_.everyone().empty()) {
        return answer({0, "No everyone group: everyone-group is empty in the config", {}, {}});
    }
    StoreToGroup(from, groups_.everyone(), text, answer, nullptr);
}

std::string MessageRoom::GroupNameRefusal(std::string_view name) const
{
    const std::string_view bare = name.substr(1);
    if (!IsCarriableName(name) || !IsPlainName(bare) || BearsGroupMark(bare) || BearsAdministratorMark(name)) {
        return "Invalid group name";
    }
    if (groups_.TakenAlike(name)) return "Group name too like an existing group's";
    return directory_.ListBytesRefusal(name);
}

bool MessageRoom::LoadGroups()
{
    const auto stored = services_.store.LoadGroups();
    if (!stored) {
        services_.events.Error("cannot read the groups: " + services_.store.lastError());
        return false;
    }
    if (!groups_.everyone().empty()) directory_.AddListLine(groups_.everyone());
    for (const StoredGroup& entry : *stored) {
        if (const std::string refusal = GroupNameRefusal(entry.name); !refusal.empty()) {
            services_.events.Warning("group " + Quoted(entry.name) + " not served: " + refusal);
            continue;
        }
        GroupDirectory::Group& group = groups_.Add(entry.name, entry.configured);
        group.members.insert(entry.members.begin(), entry.members.end());
        directory_.AddListLine(entry.name);
    }
    return ConfigureGroups();
}

bool MessageRoom::ConfigureGroups()
{
    // The config file's groups are what it says at every start: made,
    // their members set; a group it named before and names no more goes.
    std::set<std::string, std::less<>> named;
    for (const GroupRule& rule : config_.groups) {
        const std::string name = WithGroupMark(rule.name);
        GroupDirectory::Group* group = groups_.Find(name);
        if (group == nullptr) {
            if (const std::string refusal = GroupNameRefusal(name); !refusal.empty()) {
                services_.events.Warning("config: group " + Quoted(name) + " not made: " + refusal);
                continue;
            }
            directory_.AddListLine(name);
            group = &groups_.Add(name, true);
        }
        named.insert(name);
        GroupDirectory::Members members;
        for (const std::string& member : rule.members) {
            if (Find(member) != nullptr) {
                members.insert(member);
            } else {
                services_.events.Warning("config: group " + Quoted(name) + ": no user " + Quoted(member) + "; left out");
            }
        }
        bool stored = services_.store.AddGroup(name, true);
        for (const std::string& member : group->members) {
            if (!members.contains(member)) stored = stored && services_.store.SetMember(name, member, false);
        }
        for (const std::string& member : members) stored = stored && services_.store.SetMember(name, member, true);
        if (!stored) {
            services_.events.Error("cannot store group " + Quoted(name) + ": " + services_.store.lastError());
            return false;
        }
        group->configured = true;
        group->members = std::move(members);
    }
    std::vector<std::string> dropped;
    for (const auto& [name, group] : groups_.groups()) {
        if (group.configured && !named.contains(name)) dropped.push_back(name);
    }
    for (const std::string& name : dropped) {
        if (!services_.store.RemoveGroup(name)) {
            services_.events.Error("cannot remove group " + Quoted(name) + ": " + services_.store.lastError());
            return false;
        }
        groups_.Remove(name);
        directory_.DropListLine(name);
        services_.events.Info("group " + Quoted(name) + " removed: no longer in the config");
    }
    return true;
}

MessageRoom::AdminResult MessageRoom::AddGroup(std::string_view name)
{
    const std::string group = WithGroupMark(name);
    if (groups_.Find(group) != nullptr || groups_.IsEveryone(group)) return {"Group exists: " + group, {}};
    if (std::string refusal = GroupNameRefusal(group); !refusal.empty()) return {refusal, {}};
    const std::string notWritten = "Group not stored: the server cannot write its directory";
    if (!services_.store.AddGroup(group, false)) {
        services_.events.Error("cannot store group " + Quoted(group) + ": " + services_.store.lastError());
        if (services_.store.TurnLost()) FailTurn();
        return {notWritten, {}};
    }
    if (!CommitNow()) return {notWritten, {}};
    groups_.Add(group, false);
    directory_.AddListLine(group);
    services_.events.Info("group " + Quoted(group) + " made by the administrator");
    return {{}, "made " + group};
}

MessageRoom::AdminResult MessageRoom::RemoveGroup(std::string_view name)
{
    const std::string group = WithGroupMark(name);
    if (groups_.IsEveryone(group)) return {"The everyone group is set by everyone-group in the config", {}};
    const GroupDirectory::Group* found = groups_.Find(group);
    if (found == nullptr) return {"No such group", {}};
    const bool configured = found->configured;
    const std::string notWritten = "Group not removed: the server cannot write its directory";
    if (!services_.store.RemoveGroup(group)) {
        services_.events.Error("cannot remove group " + Quoted(group) + ": " + services_.store.lastError());
        if (services_.store.TurnLost()) FailTurn();
        return {notWritten, {}};
    }
    if (!CommitNow()) return {notWritten, {}};
    groups_.Remove(group);
    directory_.DropListLine(group);
    services_.events.Info("group " + Quoted(group) + " removed by the administrator");
    std::string report = "removed " + group;
    if (configured) report += "; it is in the config file and comes back at the next start";
    return {{}, report};
}

MessageRoom::AdminResult MessageRoom::ChangeMembers(std::string_view name, std::string_view changes)
{
    const std::string group = WithGroupMark(name);
    if (groups_.IsEveryone(group)) return {"The everyone group has every user as its member", {}};
    GroupDirectory::Group* found = groups_.Find(group);
    if (found == nullptr) return {"No such group", {}};
    std::vector<std::pair<std::string, bool>> wanted;
    std::string_view source = changes;
    std::string_view line;
    while (wire::PopLine(source, line)) {
        if (line.size() < 2 || (line.front() != '+' && line.front() != '-')) return {"Bad member change", {}};
        const std::string member(line.substr(1));
        const bool adding = line.front() == '+';
        if (adding && Find(member) == nullptr) return {std::string(noSuchUser) + ": " + Quoted(member), {}};
        wanted.emplace_back(member, adding);
    }
    if (!wanted.empty()) {
        const std::string notWritten = "Members not changed: the server cannot write its directory";
        bool stored = services_.store.BeginBatch();
        for (const auto& [member, adding] : wanted) stored = stored && services_.store.SetMember(group, member, adding);
        if (!services_.store.EndBatch(stored) || !stored) {
            services_.events.Error("cannot change group " + Quoted(group) + ": " + services_.store.lastError());
            if (services_.store.TurnLost()) FailTurn();
            return {notWritten, {}};
        }
        if (!CommitNow()) return {notWritten, {}};
        found = groups_.Find(group);
        if (found == nullptr) return {notWritten, {}};
        for (const auto& [member, adding] : wanted) {
            if (adding) {
                found->members.insert(member);
            } else if (const auto it = found->members.find(member); it != found->members.end()) {
                found->members.erase(it);
            }
        }
        services_.events.Info("members of " + Quoted(group) + " changed by the administrator");
    }
    std::string report = group + ": " + MembersText(group);
    if (!wanted.empty() && found->configured) report += "; it is in the config file, which sets its members at the next start";
    return {{}, report};
}

std::string MessageRoom::MembersText(std::string_view group) const
{
    const GroupDirectory::Group* found = groups_.Find(group);
    if (found == nullptr) return {};
    std::string text;
    for (const std::string& member : found->members) text += (text.empty() ? "" : ", ") + member;
    return text.empty() ? "no members" : text;
}

MessageRoom::AdminResult MessageRoom::GroupReport() const
{
    std::string report;
    const auto line = [&](const std::string& name, std::size_t members, const std::string& kind, const std::string& who) {
        if (!report.empty()) report.push_back('\n');
        report += name + "\tmembers=" + std::to_string(members) + "\tonline=" + std::to_string(OnlineMembers(name)) +
                  "\t" + kind + (who.empty() ? "" : "\t" + who);
    };
    if (!groups_.everyone().empty()) {
        std::string who;
        for (const std::string& name : config_.announceFrom) who += (who.empty() ? "announce-from " : ", ") + name;
        line(groups_.everyone(), directory_.users().size(), "built-in", who);
    }
    for (const auto& [name, group] : groups_.groups()) {
        line(name, group.members.size(), group.configured ? "config" : "admin-made", MembersText(name));
    }
    return {{}, report};
}

}  // namespace memotak

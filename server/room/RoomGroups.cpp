// Writing to a group: each member's copy stored in one batch, and the
// room's admin commands on the groups, which the groups carry out.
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

void MessageRoom::StoreToGroup(std::string_view from, std::string_view group, std::string_view text,
                               const Answer& answer, const Session* session)
{
    // Every refusal before the batch goes through here, so each is counted once and answered once,
    // with id 0.
    const auto refuse = [&](std::string why) {
        ++services_.stats.messagesRefused;
        answer({0, std::move(why), {}, {}});
    };
    // A null session stands for the administrator, whom MayWriteTo knows by the empty sender.
    if (!groups_.MayWriteTo(group, session != nullptr ? std::string_view(session->user) : "")) {
        return refuse(Refusal("Not sent: only the users the administrator names may write to " + std::string(group),
                              Quoted(session->user)));
    }
    if (!IsCarriableName(from)) return refuse(Refusal("Invalid sender name", Quoted(from)));
    const std::string marked = MarkAsToGroup(group, text);
    // Two limits apply: the text as written against the configured size, and the frame with the
    // group's marking added against what the client can take.
    if (text.size() > config_.limits.textBytes || DeliveredFrameSize(from, marked) > clientFrameCapacity) {
        return refuse(Refusal("Message too long", std::to_string(text.size()) + " bytes from " + Quoted(from) +
                                                      " to " + std::string(group)));
    }
    // Every member but the sender, who has it on screen already; a full
    // inbox is passed over and told, and does not stop the others.
    std::vector<std::string> recipients, full;
    const auto consider = [&](const std::string& name, const User& user) {
        // Compares with the session's user, not with the name in from, so an administrator's post
        // leaves nobody out.
        if (session != nullptr && name == session->user) return;
        (user.inbox >= config_.limits.inboxMessages ? full : recipients).push_back(name);
    };
    // The everyone group is taken from the user directory itself. Any other group must exist,
    // since Find is dereferenced; PostToGroup checks that before it calls.
    if (groups_.directory().IsEveryone(group)) {
        for (const auto& [name, user] : directory_.users()) consider(name, user);
    } else {
        for (const std::string& member : groups_.directory().Find(group)->members) {
            // A member without a user in the directory is passed over in silence.
            if (const auto user = directory_.users().find(member); user != directory_.users().end())
                consider(member, user->second);
        }
    }
    // Either every inbox was full or nobody was left, as in a group whose one member is the
    // sender. The two cases get different answers.
    if (recipients.empty()) {
        if (!full.empty()) {
            services_.events.Info("message to " + std::string(group) + " not stored: every inbox full [" +
                                  Listed(full) + "]");
            return refuse("Inbox full: " + Listed(full));
        }
        return refuse(Refusal(std::string(group) + " has no members to write to", Quoted(from)));
    }
    // Stays null for the administrator, so the sender's limits below do not apply. For a user they
    // are given the number of copies, not just one message.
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
    // Captures by value, because it may run after this function has returned, when the commit is
    // done. A refusal passes through without the report and notice, which would claim copies were
    // stored.
    const Answer told = [answer, report, notice](const Outcome& outcome) {
        answer({outcome.id, outcome.refusal, outcome.refusal.empty() ? report : "",
                outcome.refusal.empty() ? notice : ""});
    };
    // FanOut has already answered a failure, so only the count is raised here; calling refuse
    // would answer twice.
    if (!FanOut(from, recipients, marked, told, sender != nullptr ? std::string_view(session->user) : "")) {
        ++services_.stats.messagesRefused;
    }
}

// Stores the copies in one batch, then updates the counters and queues the frames. Nothing in
// memory changes until the batch has been kept, so a failure needs no undoing here.
bool MessageRoom::FanOut(std::string_view from, const std::vector<std::string>& recipients, const std::string& text,
                         const Answer& answer, std::string_view sender)
{
    // One batch: every member gets the message with an id of its own, or
    // none does.
    StoredMessage message{0, std::string(from), Stamp(services_.clock()), text};
    std::vector<std::int32_t> ids;
    // A batch that cannot begin sets Failed at once, which skips the loop and leads to the common
    // failure answer.
    MessageStore::AddStatus status = services_.store.BeginBatch() ? MessageStore::AddStatus::Stored
                                                                  : MessageStore::AddStatus::Failed;
    for (std::size_t i = 0; i < recipients.size() && status == MessageStore::AddStatus::Stored; ++i) {
        status = services_.store.AddMessage(recipients[i], message);
        // AddMessage puts the new id into message, so it is noted before the next copy overwrites
        // it. The ids stay in step with recipients by index.
        ids.push_back(message.id);
    }
    const bool kept = services_.store.EndBatch(status == MessageStore::AddStatus::Stored);
    // Tested before kept, as the batch is given up in this case too and would otherwise be
    // reported as a write failure.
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
        // Each copy counts against the sender's name: a text holding 1,000 bytes sent to 40
        // members adds 40,000.
        held_[std::string(from)] += held;
        MarkUsed(recipients[i], recipient);
        // The sender hears once, when the last copy is durable.
        pending_.push_back({i + 1 == recipients.size() ? answer : ignored, std::string(from), recipients[i], ids[i],
                            held, wire::BuildMessageFrame(wire::ReadTimestamp(message.stamp), from, ids[i], text)});
    }
    if (config_.limits.userStoreBytes != 0) {
        // The charge is a 32-bit field, so it is capped at 2^30: 2,000,000 bytes for 1,000 members
        // would be 2,000,000,000 and is charged as 1,073,741,824.
        services_.store.Charge({RateCharge::Kind::HeldBytes, std::string(from),
                                static_cast<std::uint32_t>(std::min<std::uint64_t>(held * recipients.size(), 1u << 30))});
    }
    // The sender is empty for an administrator's post; the name shown in from is not marked as
    // used by it.
    if (User* user = Find(sender)) MarkUsed(sender, *user);
    services_.requestTurnEnd();
    return true;
}

void MessageRoom::PostToGroup(std::string_view from, std::string_view group, std::string_view text, Answer answer)
{
    const std::string name = WithGroupMark(group);
    // Both questions are needed, as the everyone group is served without being looked up by Find.
    // Passing here is what lets StoreToGroup rely on the group.
    if (groups_.directory().Find(name) == nullptr && !groups_.directory().IsEveryone(name))
        return answer({0, "No such group", {}, {}});
    StoreToGroup(from, name, text, answer, nullptr);
}

void MessageRoom::PostToEveryone(std::string_view from, std::string_view text, Answer answer)
{
    // An empty name means the config has switched the group off, so this is answered before any
    // group is looked at.
    if (groups_.directory().everyone().empty()) {
        return answer({0, "No everyone group: everyone-group is empty in the config", {}, {}});
    }
    StoreToGroup(from, groups_.directory().everyone(), text, answer, nullptr);
}

// The group commands below go straight to OfficeGroups, which commits through its Turn before it
// answers, so no commit is made here.
MessageRoom::AdminResult MessageRoom::AddGroup(std::string_view name) { return groups_.Add(name); }

MessageRoom::AdminResult MessageRoom::RemoveGroup(std::string_view name) { return groups_.Remove(name); }

MessageRoom::AdminResult MessageRoom::ChangeMembers(std::string_view name, std::string_view changes)
{
    return groups_.ChangeMembers(name, changes);
}

MessageRoom::AdminResult MessageRoom::GroupReport() const { return groups_.Report(); }

}  // namespace memotak

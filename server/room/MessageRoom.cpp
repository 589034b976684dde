/*
 * Takes frames from logged-on clients, stores their messages and deletions, and passes new
 * messages on to the recipients' sessions. Writes gather in a store turn: Store and Delete change
 * the counts in memory at once and note what they did in pending_ and pendingDeletions_. EndTurn
 * commits, then delivers and answers; FailTurn uses the same notes to undo the counts and report
 * the failure. Frames sent while a turn is open are held back at the participant until
 * ReleaseHeld, so no client sees an answer ahead of its commit. Load must fill the directory
 * before sessions are served.
 */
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

MessageRoom::MessageRoom(const ServerConfig& config, Services services)
    : config_(config), services_(std::move(services)),
      directory_(config.limits.users),
      groups_(config, directory_, services_.store, services_.events, *this)
{
    // These callbacks capture this, so the destructor has to clear all four before the room is
    // gone.
    services_.store.SetWakeUp([this](std::string_view recipient) { StoredElsewhere(recipient); });
    services_.store.SetDirectoryWake([this](const DirectoryChange& change) { SyncDirectory(change); });
    services_.store.SetSessionOrders([this](const SessionOrder& order) { Obey(order); });
    services_.store.SetRateCharges([this](const RateCharge& charge) { ChargeRate(charge); });
}

MessageRoom::~MessageRoom()
{
    services_.store.SetWakeUp({});
    services_.store.SetDirectoryWake({});
    services_.store.SetSessionOrders({});
    services_.store.SetRateCharges({});
}

bool MessageRoom::IsCarriableName(std::string_view name)
{
    // LF ends the line and ETX the frame; a leading STX or CR is dropped by
    // the client's reader, so "\x02bob" would pass for bob; NUL ends the
    // client's strings.
    if (name.empty() || name.size() > maxNameBytes) return false;
    // The length is given because the literal starts with NUL: without it the view would be empty
    // and every byte would pass.
    return name.find_first_of(std::string_view("\0\x02\x03\n\r", 5)) == std::string_view::npos;
}

std::size_t MessageRoom::DeliveredFrameSize(std::string_view sender, std::string_view text)
{
    // The id is not known until the store has taken the message, so the size is reckoned with
    // widestId in its place.
    return wire::MessageFrameSize(sender, widestId, text);
}

bool MessageRoom::Load()
{
    const auto stored = services_.store.LoadUsers();
    auto held = services_.store.HeldBySender();
    // Both reads must succeed: without the held bytes, the quota check would count every sender
    // from zero.
    if (!stored || !held) {
        services_.events.Error("cannot read the user directory: " + services_.store.lastError());
        return false;
    }
    held_ = std::move(*held);
    for (const StoredUser& entry : *stored) {
        User& user = directory_.Enroll(entry.name, entry.selfMade)->second;
        user.inbox = entry.inbox;
        user.used = entry.used;
        user.lastSeen = entry.lastSeen;
    }
    const std::int64_t now = services_.clock();
    for (const std::string& name : config_.users) {
        // A name that cannot stand as a user's is skipped with a warning and the start goes on;
        // only a failing store makes Load give false.
        if (!IsCarriableName(name) || BearsAdministratorMark(name) || BearsGroupMark(name)) {
            services_.events.Warning("config: user name " + Quoted(name) + " cannot be carried; ignored");
            continue;
        }
        if (User* user = Find(name)) {
            // The user is known from the store, perhaps as self-made; being named in the config
            // ends that.
            directory_.SetSelfMade(*user, name, false);
        } else if (const std::string refusal = directory_.Refusal(name, false); !refusal.empty()) {
            services_.events.Warning("config: user " + Quoted(name) + " not made: " + refusal);
            continue;
        } else {
            directory_.Enroll(name, false);
        }
        // Runs for names already in the store as well as for new ones, so the store too has them
        // as not self-made.
        if (!services_.store.AddUser(name, false, now)) {
            services_.events.Error("cannot store user " + Quoted(name) + ": " + services_.store.lastError());
            return false;
        }
    }
    if (!groups_.Load()) return false;
    // Of the servers sharing a store, the one that holds its schedule.
    if (services_.store.HoldsSchedule()) {
        // Each call does one slice and gives true while more is due, so the whole sweep is done
        // before Load returns.
        while (Sweep()) {
        }
    }
    // The users added above are only part of an open turn until this commit; if it fails, so does
    // Load.
    return CommitNow();
}

MessageRoom::User* MessageRoom::Find(std::string_view name) { return directory_.Find(name); }

MessageRoom::Session* MessageRoom::SessionOf(const Participant& participant)
{
    const auto found = sessions_.find(&participant);
    return found == sessions_.end() ? nullptr : &found->second;
}

std::string_view MessageRoom::UserOf(const Participant& participant) const
{
    // Empty both for a participant without a session and for one not logged on. The view points
    // into the session, so it must not be kept past a change of its user or past Leave.
    const auto found = sessions_.find(&participant);
    return found == sessions_.end() ? std::string_view() : std::string_view(found->second.user);
}

std::string MessageRoom::Refusal(std::string_view why, std::string_view detail)
{
    // The detail goes to the event log only; the client is told just the reason.
    services_.events.Info(std::string(why) + ": " + std::string(detail));
    return std::string(why);
}

// ---------------------------------------------------------------------------
// Sessions

void MessageRoom::Enter(const std::shared_ptr<Participant>& participant, std::string address)
{
    // The key is the bare address and the session's own reference is weak, so the room does not
    // keep a participant alive. Leave must therefore run before the participant is destroyed, or a
    // later one at the same address would find the old session.
    Session& session = sessions_[participant.get()];
    session.participant = participant;
    session.address = std::move(address);
}

void MessageRoom::Leave(Participant& participant)
{
    const auto found = sessions_.find(&participant);
    if (found == sessions_.end()) return;
    // Works on the session, so it must come before the erase.
    Unbind(participant, found->second);
    sessions_.erase(found);
}

void MessageRoom::Send(Participant& participant, std::string frame)
{
    Session* session = SessionOf(participant);
    if (session == nullptr) return;
    // Nothing leaves ahead of the commit of what came before it: a client
    // that has its answer may take everything it sent before as stored.
    if (!session->held && services_.store.InTurn()) {
        session->held = true;
        participant.Hold();
        heldSessions_.push_back(session->participant);
        services_.requestTurnEnd();
    }
    // A sign-on frame is logged in the form SignOnForLog gives, not as it stands. This comes
    // before Deliver, which takes the frame away.
    if (const auto logged = SignOnForLog(frame, true)) {
        services_.frames.Sent(session->user, *logged);
    } else {
        services_.frames.Sent(session->user, frame);
    }
    ++services_.stats.framesDelivered;
    // Never leaves the room: a reader that holds too much is marked by its
    // delivery and leaves at the end of the turn.
    participant.Deliver(std::move(frame));
}

void MessageRoom::HandleFrame(Participant& participant, std::string_view frame)
{
    Session* session = SessionOf(participant);
    if (session == nullptr) return;
    if (const auto logged = SignOnForLog(frame, false)) {
        services_.frames.Received(session->user, *logged);
    } else {
        services_.frames.Received(session->user, frame);
    }
    services_.requestTurnEnd();  // the frame log is written out at the end of the turn
    const wire::ClientFrame request = wire::ParseClientFrame(frame);
    // Until a user is bound to the session, messages, list requests and deletions are dropped
    // without an answer.
    const bool inSession = !session->user.empty();
    switch (request.kind) {
    case wire::ClientFrame::Kind::Connect:
        if (config_.signOn.mode == SignOnMode::None) {
            Connect(*session, request.userName);
            // Connect leaves the user empty when it lets nobody in, so the line is written only
            // after a logon that worked. Clearing the text keeps it to one line per announcement.
            if (!session->canSignOn.empty() && !session->user.empty()) {
                services_.events.Info(Quoted(session->user) + " logged on from " + session->address +
                                      " with a program that can sign on [" + session->canSignOn + "]");
                session->canSignOn.clear();
            }
        } else {
            ConnectSignedOn(*session, request.userName);
        }
        break;
    case wire::ClientFrame::Kind::Message:
        // The session says who sends; the frame's own sender line is only
        // what the client believes its name to be.
        if (inSession) Submit(*session, request.recipient, request.text);
        break;
    case wire::ClientFrame::Kind::UserList:
        if (inSession) SendUserList(participant);
        break;
    case wire::ClientFrame::Kind::DeleteMessage:
        if (inSession) Delete(*session, request.messageId);
        break;
    case wire::ClientFrame::Kind::SignOn:
        // Gets the raw frame, since request holds no sign-on fields used here.
        HandleSignOn(*session, frame);
        break;
    case wire::ClientFrame::Kind::Ignored:
        break;
    }
}

void MessageRoom::Delete(Session& session, std::int32_t id)
{
    // Only from the session's own inbox: a client cannot delete what it was
    // never sent.
    switch (services_.store.MarkDeleted(session.user, id, services_.clock())) {
    // Nothing was changed, so there is nothing to undo and the client is not told.
    case MessageStore::DeleteStatus::NotFound:
        return;
    case MessageStore::DeleteStatus::Failed:
        services_.events.Error("cannot store the deletion of message " + std::to_string(id) + " of " +
                               Quoted(session.user) + ": " + services_.store.lastError());
        if (const auto participant = session.participant.lock()) {
            Send(*participant, wire::BuildErrorFrame(notDeleted));
        }
        // A lost turn takes the earlier writes with it, so those have to be undone and answered as
        // well.
        if (services_.store.TurnLost()) FailTurn();
        return;
    case MessageStore::DeleteStatus::Deleted:
        break;
    }
    // Counted down before the commit; the entry in pendingDeletions_ lets FailTurn count it up
    // again. The check for zero is needed because the count in memory can lag behind a shared
    // store.
    if (User* user = Find(session.user); user != nullptr && user->inbox > 0) --user->inbox;
    pendingDeletions_.push_back({session.participant, session.user});
    services_.requestTurnEnd();
}

void MessageRoom::SendUserList(Participant& participant)
{
    // The groups first, the built-in one at the top: a user finds them
    // together, apart from the people. A group's status is how many of its
    // members are logged on, as far as the client's pictures count (2: two
    // or more).
    std::vector<wire::UserEntry> entries;
    const GroupDirectory& groups = groups_.directory();
    entries.reserve(directory_.users().size() + groups.groups().size() + 1);
    // Nobody online gives 0, one gives 1, and five give 2.
    const auto status = [](std::size_t online) { return static_cast<int>(std::min<std::size_t>(online, 2)); };
    if (!groups.everyone().empty())
        entries.push_back({groups.everyone(), status(groups_.OnlineMembers(groups.everyone()))});
    for (const auto& [name, group] : groups.groups()) entries.push_back({name, status(groups_.OnlineMembers(name))});
    // Starts from the size of a frame with the groups alone; each user's line is then added before
    // the user is, so the entries never hold one that made the list too long.
    std::size_t bytes = wire::UserListFrameSize(entries.data(), entries.size());
    for (const auto& [name, user] : directory_.users()) {
        // The directory's bounds keep the list within the client's frame;
        // a directory made before them is cut rather than drop the reader.
        bytes += wire::UserListLineSize(name);
        if (bytes > userListCapacity) {
            services_.events.Warning("the user list is cut at " + std::to_string(entries.size()) +
                                     " users: more would not fit the client's frame");
            break;
        }
        // Its sessions here and at the other servers sharing the store.
        const std::size_t sessions = user.sessions.size() + services_.store.SessionsElsewhere(name);
        entries.push_back({name, static_cast<int>(std::min<std::size_t>(sessions, 2))});
    }
    Send(participant, wire::BuildUserListFrame(entries.data(), entries.size()));
}

// ---------------------------------------------------------------------------
// Messages

std::string MessageRoom::SenderRefusal(User& sender, const Session& session, std::string_view text,
                                       std::size_t copies)
{
    // The order of the checks matters: each Take that succeeds uses up allowance, so the group's
    // size, which no waiting can mend, is looked at first.
    const std::string& name = session.user;
    const ServerLimits& limits = config_.limits;
    const std::int64_t now = services_.clock();
    const auto count = static_cast<double>(copies);
    // A group's every member counts: a group is no way round the limits.
    const double slowest = std::min(limits.userMessagesPerMinute == 0 ? count : limits.userMessagesPerMinute,
                                    limits.addressMessagesPerMinute == 0 ? count : limits.addressMessagesPerMinute);
    if (copies > 1 && count > slowest) {
        return Refusal("Message not stored: the group has more members than the " + Count(slowest) +
                           " messages a minute you may send",
                       Quoted(name) + " to " + std::to_string(copies) + " members");
    }
    if (!sender.sending.Take(now, PerSecond(limits.userMessagesPerMinute), limits.userMessagesPerMinute, count)) {
        return Refusal("Message not stored: too many messages, wait a minute",
                       Quoted(name) + " sends more than " + Count(limits.userMessagesPerMinute) + " a minute");
    }
    // The other servers sharing the store count it too.
    if (limits.userMessagesPerMinute > 0) {
        // Only noted here: EndTurn hands the charges to the store inside the turn, and a failed or
        // empty turn drops them.
        charges_.push_back({RateCharge::Kind::UserMessages, name, static_cast<std::uint32_t>(copies)});
    }
    // The first message from an address makes its entry. The allowance is shared by every user who
    // sends from there, whatever each has left of their own.
    if (!addresses_[session.address].messages.Take(now, PerSecond(limits.addressMessagesPerMinute),
                                                    limits.addressMessagesPerMinute, count)) {
        return Refusal("Message not stored: too many messages from this computer, wait a minute",
                       session.address + " sends more than " + Count(limits.addressMessagesPerMinute) + " a minute");
    }
    if (limits.addressMessagesPerMinute > 0) {
        charges_.push_back({RateCharge::Kind::AddressMessages, session.address, static_cast<std::uint32_t>(copies)});
    }
    const auto held = held_.find(name);
    const std::uint64_t holds = held == held_.end() ? 0 : held->second;
    // Every copy counts in full. With a quota of 1000, 900 held and 50 bytes a copy, two copies
    // reach 1000 and pass, while three make 1050 and are refused. A sender missing from held_
    // holds nothing.
    if (limits.userStoreBytes != 0 && holds + copies * MessageStore::HeldBytes(text) > limits.userStoreBytes) {
        return Refusal("Message not stored: your messages fill your share of the server",
                       Quoted(name) + " holds " + std::to_string(holds) + " bytes until purged");
    }
    return {};
}

void MessageRoom::Submit(Session& session, std::string_view to, std::string_view text)
{
    const std::weak_ptr<Participant> sender = session.participant;
    // The answer may come only at the end of the turn, when the client may have left; the weak
    // reference then fails to lock and nothing is sent. A message stored without a notice is not
    // confirmed to the client at all.
    const Answer answer = [this, sender](const Outcome& outcome) {
        const std::string& told = outcome.refusal.empty() ? outcome.notice : outcome.refusal;
        if (told.empty()) return;
        if (const auto participant = sender.lock()) Send(*participant, wire::BuildErrorFrame(told));
    };
    Store(session.user, to, text, answer, &session);
}

void MessageRoom::Post(std::string_view from, std::string_view to, std::string_view text, Answer answer)
{
    // Without a session, Store applies neither rates nor quota, but the limits on text size and
    // inbox still hold.
    Store(from, to, text, answer, nullptr);
}

void MessageRoom::Store(std::string_view from, std::string_view to, std::string_view text, const Answer& answer,
                        const Session* session)
{
    // Refusals are answered at once, with id 0; a stored message is answered only after its
    // commit.
    const auto refuse = [&](std::string why) {
        ++services_.stats.messagesRefused;
        answer({0, std::move(why), {}, {}});
    };
    // Comes before the lookup of users, as a group's name is not in their directory.
    if (groups_.Serves(to)) {
        return StoreToGroup(from, to, text, answer, session);
    }
    User* recipient = IsCarriableName(to) ? Find(to) : nullptr;
    if (recipient == nullptr) return refuse(std::string(noSuchUser));
    if (!IsCarriableName(from)) return refuse(Refusal("Invalid sender name", Quoted(from)));
    if (text.size() > config_.limits.textBytes || DeliveredFrameSize(from, text) > clientFrameCapacity) {
        return refuse(Refusal("Message too long", std::to_string(text.size()) + " bytes from " + Quoted(from)));
    }
    // Another server's messages for it, or its deletions there, are
    // counted from the store before the limit refuses or lets one more in.
    if (services_.store.Shared() && (recipient->inboxUnsure || recipient->inbox >= config_.limits.inboxMessages) &&
        recipient->inboxCountedAt != services_.clock()) {
        if (!RecountInbox(to, *recipient)) {
            services_.events.Error("cannot count the inbox of " + Quoted(to) + ": " + services_.store.lastError());
            return refuse(std::string(notStored));
        }
    }
    // With a limit of 100, a recipient holding 99 gets one more and one holding 100 does not.
    if (recipient->inbox >= config_.limits.inboxMessages) {
        return refuse(Refusal("Inbox full", Quoted(to) + " holds " + std::to_string(recipient->inbox)));
    }
    // A client's sender is held to the rates and the quota; the administrator is not.
    User* sender = session != nullptr ? Find(session->user) : nullptr;
    if (sender != nullptr) {
        // Checked last, so that a message refused for its recipient, size or a full inbox uses up
        // none of the sender's allowance.
        if (std::string why = SenderRefusal(*sender, *session, text); !why.empty()) return refuse(std::move(why));
    }
    // The id is 0 until AddMessage gives the real one, which the frame and the answer below rely
    // on.
    StoredMessage message{0, std::string(from), Stamp(services_.clock()), std::string(text)};
    switch (services_.store.AddMessage(to, message)) {
    case MessageStore::AddStatus::IdsSpent:
        services_.events.Error("every message id is in use: the message is refused");
        return refuse("No message ids left on the server");
    case MessageStore::AddStatus::Failed:
        services_.events.Error("cannot store a message: " + services_.store.lastError());
        // This message is not yet in pending_, so it has to be answered here; FailTurn answers
        // only those stored earlier in the turn.
        refuse(std::string(notStored));
        if (services_.store.TurnLost()) FailTurn();
        return;
    case MessageStore::AddStatus::Stored:
        break;
    }
    // From here on the counts run ahead of the commit. Whatever is added to inbox and held_ must
    // also be recoverable from the pending_ entry, or FailTurn could not take it back.
    ++recipient->inbox;
    const std::uint64_t held = MessageStore::HeldBytes(text);
    held_[std::string(from)] += held;
    if (config_.limits.userStoreBytes != 0) {
        services_.store.Charge({RateCharge::Kind::HeldBytes, std::string(from), static_cast<std::uint32_t>(held)});
    }
    MarkUsed(to, *recipient);
    if (sender != nullptr) MarkUsed(from, *sender);
    // Everything is copied, since the views in from, to and text may end with the incoming frame,
    // long before EndTurn. The held bytes go along so that FailTurn releases exactly what was
    // added.
    pending_.push_back({answer, std::string(from), std::string(to), message.id, held,
                        wire::BuildMessageFrame(wire::ReadTimestamp(message.stamp), from, message.id, text)});
    services_.requestTurnEnd();
}

void MessageRoom::MarkUsed(std::string_view name, User& user)
{
    // The store is written only on the first use. A failure there costs a warning, not the
    // message.
    if (user.used) return;
    user.used = true;
    if (!services_.store.MarkUsed(name)) {
        services_.events.Warning("cannot note that " + Quoted(name) + " is used: " + services_.store.lastError());
    }
}

// ---------------------------------------------------------------------------
// Turns

void MessageRoom::EndTurn()
{
    // What the turn let through of the rates goes to the other servers
    // with its commit; a turn that stored nothing let nothing through.
    std::vector<RateCharge> charges;
    // Taken out before the turn is looked at, so charges left by a turn without writes are dropped
    // and do not leak into the next one.
    charges.swap(charges_);
    if (!services_.store.InTurn()) return ReleaseHeld();
    // Must come before CommitTurn to be part of the same commit.
    for (const RateCharge& charge : charges) services_.store.Charge(charge);
    if (!services_.store.CommitTurn()) {
        services_.events.Error("cannot store the turn's writes, commit failed: " + services_.store.lastError());
        FailTurn();
        return;
    }
    lastCommitFailed_ = false;
    // The commit stands, so the notes for undoing deletions and new users are no longer needed.
    pendingDeletions_.clear();
    unsavedUsers_.clear();
    keepOrdered_.clear();
    std::vector<PendingDelivery> done;
    // Swapped out first, because an answer may start new work, and what that adds to pending_
    // belongs to the next turn.
    done.swap(pending_);
    // With other servers writing the store, every session reads what
    // reaches it from the store, in the order of storing, whoever stored
    // it: a session takes none twice and skips none.
    const bool shared = services_.store.Shared();
    std::set<std::string, std::less<>> woken;
    for (PendingDelivery& delivery : done) {
        ++services_.stats.messagesStored;
        if (shared) {
            // Three messages to one recipient wake it once, as it then reads all of them from the
            // store.
            if (woken.insert(delivery.recipient).second) Wake(delivery.recipient);
        } else if (User* user = Find(delivery.recipient)) {
            for (Participant* participant : user->sessions) {
                // A session still replaying its inbox reaches this message itself.
                const Session* session = SessionOf(*participant);
                if (session != nullptr && !session->replaying) Send(*participant, delivery.frame);
            }
        }
        delivery.answer({delivery.id, {}, {}, {}});
    }
    ReleaseHeld();
}

void MessageRoom::ReleaseHeld()
{
    std::vector<std::weak_ptr<Participant>> held;
    // The list is emptied before anything is released, so a participant held again meanwhile goes
    // on the new list.
    held.swap(heldSessions_);
    for (const std::weak_ptr<Participant>& each : held) {
        const auto participant = each.lock();
        if (!participant) continue;
        if (Session* session = SessionOf(*participant)) session->held = false;
        // Called even when the session has gone, since the participant was told to hold and would
        // otherwise keep its frames.
        participant->Release();
    }
}

bool MessageRoom::CommitNow()
{
    // EndTurn returns nothing, so the outcome is read from the flag. It is cleared first because
    // EndTurn leaves it untouched when no turn is open, and an old failure would then count as a
    // new one.
    lastCommitFailed_ = false;
    EndTurn();
    return !lastCommitFailed_;
}

void MessageRoom::FailIfLost()
{
    if (services_.store.TurnLost()) FailTurn();
}

void MessageRoom::FailTurn()
{
    ++services_.stats.commitsFailed;
    lastCommitFailed_ = true;
    // Nothing of this turn was let through, so the other servers must not count it.
    charges_.clear();
    keepOrdered_.clear();
    std::vector<PendingDelivery> lost;
    // Each list is swapped out before it is worked through, as answers and error frames run other
    // code of the room.
    lost.swap(pending_);
    for (PendingDelivery& delivery : lost) {
        if (User* user = Find(delivery.recipient); user != nullptr && user->inbox > 0) --user->inbox;
        // Release and not Freed: the charge for these bytes was part of the lost turn, so the
        // other servers have nothing to give back.
        Release({{delivery.sender, delivery.held}});
        ++services_.stats.messagesRefused;
        delivery.answer({0, std::string(notStored), {}, {}});
    }
    std::vector<PendingDeletion> undone;
    undone.swap(pendingDeletions_);
    for (const PendingDeletion& deletion : undone) {
        // The message is still in the store, so it counts towards the inbox again.
        if (User* user = Find(deletion.recipient)) ++user->inbox;
        if (const auto participant = deletion.participant.lock()) Send(*participant, wire::BuildErrorFrame(notDeleted));
    }
    std::vector<std::string> unsaved;
    unsaved.swap(unsavedUsers_);
    for (const std::string& name : unsaved) {
        const auto user = directory_.users().find(name);
        if (user == directory_.users().end()) continue;
        // A copy, so that Unbind can change the user's own list while the loop runs.
        const std::vector<Participant*> sessions = user->second.sessions;
        for (Participant* participant : sessions) {
            // Sent before Unbind, while the session still has its user for the frame log.
            Send(*participant, wire::BuildErrorFrame(directoryNotStored));
            if (Session* session = SessionOf(*participant)) Unbind(*participant, *session);
        }
        // Only after all its sessions are unbound, as this removes the user they refer to.
        directory_.Disenroll(user);
    }
    services_.store.CommitTurn();  // rolls back what is left of the turn
    // Comes after the rollback, so the error frames sent above go out too.
    ReleaseHeld();
}

void MessageRoom::Freed(const BytesBySender& freed)
{
    // Memory is always put right; the other servers are told only where a quota makes them keep
    // count.
    Release(freed);
    if (config_.limits.userStoreBytes == 0) return;
    for (const auto& [sender, bytes] : freed) {
        services_.store.Charge({RateCharge::Kind::ReleasedBytes, sender,
                                static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, 1u << 30))});
    }
}

void MessageRoom::Release(const BytesBySender& freed)
{
    for (const auto& [sender, bytes] : freed) {
        const auto held = held_.find(sender);
        if (held == held_.end()) continue;
        // Never goes below zero: 300 held and 500 freed leave 0, where a plain subtraction would
        // wrap to a huge number and block the sender at the quota. An entry that reaches 0 is
        // erased, which SenderRefusal reads as nothing held.
        held->second -= std::min(held->second, bytes);
        if (held->second == 0) held_.erase(held);
    }
}

}  // namespace memotak

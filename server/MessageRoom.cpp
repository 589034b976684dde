/*
 * Carries out what a participant asks for: logging on under a name, posting, listing users,
 * deleting. HandleFrame parses a frame and picks the method; Connect binds the participant to a
 * directory entry and starts the replay of its inbox. Post stores a message and queues its
 * delivery in pending_; EndTurn commits and then sends it to the recipient's sessions, or FailTurn
 * takes it back. Code that writes to the store must therefore see to it that EndTurn runs, through
 * requestTurnEnd or directly. The session lists hold raw pointers, which Connect and Unbind keep
 * in step with sessionCount_.
 */
#include "MessageRoom.h"

#include <algorithm>
#include <utility>

#include "AdminMark.h"
#include "Protocol.h"

namespace memotak {

namespace {

constexpr std::string_view noSuchUser = "No such user";
constexpr std::string_view notStored = "Message not stored: the server cannot write it";
constexpr std::int64_t day = 24 * 60 * 60;
// The client's log-on name field holds 78 characters.
constexpr std::size_t maxNameBytes = 78;

// Gives the server's local time, not UTC. tm counts years from 1900 and months from 0, so tm_year
// 124 and tm_mon 0 mean January 2024.
std::string Stamp(std::time_t now)
{
    std::tm local{};
    localtime_r(&now, &local);
    // A leap second would make the client mark the time invalid.
    return wire::FormatTimestamp(wire::MakeTimestamp(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                                     local.tm_hour, local.tm_min, std::min(local.tm_sec, 59)));
}

std::string Quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

}  // namespace

MessageRoom::MessageRoom(const ServerConfig& config, Services services)
    : config_(config), services_(std::move(services))
{
}

bool MessageRoom::IsCarriableName(std::string_view name)
{
    // LF ends the line and ETX the frame; a leading STX or CR is dropped by
    // the client's reader, so "\x02bob" would pass for bob; NUL ends the
    // client's strings.
    if (name.empty() || name.size() > maxNameBytes) return false;
    // The length 5 is spelled out because the set begins with NUL: taken as a C string it would be
    // empty and no name would be refused.
    return name.find_first_of(std::string_view("\0\x02\x03\n\r", 5)) == std::string_view::npos;
}

// The fixed part adds up to 42 bytes, with 10 digits for an id as large as 2147483647. A sender of
// 3 bytes thus leaves 4095 - 42 - 3 = 4050 bytes of text within clientFrameCapacity.
std::size_t MessageRoom::DeliveredFrameSize(std::string_view sender, std::string_view text)
{
    // STX "MESSAGE" LF stamp LF sender LF id LF text ETX, with the widest id.
    constexpr std::size_t fixed = 1 + 7 + 1 + 19 + 1 + 1 + 10 + 1 + 1;
    return fixed + sender.size() + text.size();
}

// Stored users come first, then the configured ones, so that a configured name which once made
// itself loses its selfMade flag before the expiry below can remove it. The writes are committed
// here by a direct EndTurn.
void MessageRoom::Load()
{
    for (StoredUser& stored : services_.store.LoadUsers()) {
        User& user = users_[std::move(stored.name)];
        user.inbox = stored.inbox;
        user.selfMade = stored.selfMade;
        user.lastSeen = stored.lastSeen;
    }
    const std::int64_t now = services_.clock();
    for (const std::string& name : config_.users) {
        if (!IsCarriableName(name) || BearsAdministratorMark(name)) {
            services_.events.Warning("config: user name " + Quoted(name) + " cannot be carried; ignored");
            continue;
        }
        User& user = users_[name];
        user.selfMade = false;
        services_.store.AddUser(name, false, now);
    }
    ExpireSelfMadeUsers();
    EndTurn();
}

MessageRoom::User* MessageRoom::Find(std::string_view name)
{
    // A participant that is not logged on has an empty name; it finds no entry, which lets Unbind
    // be called for it without effect.
    if (name.empty()) return nullptr;
    const auto found = users_.find(name);
    return found == users_.end() ? nullptr : &found->second;
}

// Logs the reason with its detail but returns the reason alone: the log reads "Inbox full: 'bob'
// holds 500", while the sender is told "Inbox full".
std::string MessageRoom::Refusal(std::string_view why, std::string_view detail)
{
    services_.events.Info(std::string(why) + ": " + std::string(detail));
    return std::string(why);
}

void MessageRoom::Send(Participant& participant, std::string frame)
{
    if (participant.closed) return;
    // Logged before Deliver, because the frame is moved away there.
    services_.frames.Sent(participant.user, frame);
    ++services_.stats.framesDelivered;
    participant.Deliver(std::move(frame));
}

void MessageRoom::HandleFrame(const std::shared_ptr<Participant>& from, std::string_view frame)
{
    Participant& participant = *from;
    services_.frames.Received(participant.user, frame);
    services_.requestTurnEnd();  // the frame log is written out at the end of the turn
    const wire::ClientFrame request = wire::ParseClientFrame(frame);
    // Apart from CONNECT, a request from a participant without a name is dropped without an
    // answer.
    const bool inSession = !participant.user.empty();
    switch (request.kind) {
    case wire::ClientFrame::Kind::Connect:
        Connect(participant, request.userName);
        break;
    case wire::ClientFrame::Kind::Message:
        // The session says who sends; the frame's own sender line is only
        // what the client believes its name to be.
        if (inSession) Post(participant.user, request.recipient, request.text, from);
        break;
    case wire::ClientFrame::Kind::UserList:
        if (inSession) SendUserList(participant);
        break;
    case wire::ClientFrame::Kind::DeleteMessage:
        if (inSession) Delete(participant, request.messageId);
        break;
    case wire::ClientFrame::Kind::Ignored:
        break;
    }
}

// Checks everything before Connect changes anything, so a refused CONNECT leaves the participant
// bound to the name it had. Each refusal is answered here; the caller just stops on false.
bool MessageRoom::MayLogOn(Participant& participant, std::string_view name)
{
    // A name with the administrator's mark would pass for the administrator.
    if (!IsCarriableName(name) || BearsAdministratorMark(name)) {
        participant.Refused(Refusal("Invalid user name", "CONNECT from " + participant.PeerAddress()));
        return false;
    }
    // A name without a rule may come from any address. Where several rules carry the same name,
    // the address must be in every one of them.
    for (const AddressRule& rule : config_.addressRules) {
        if (rule.user == name && std::find(rule.addresses.begin(), rule.addresses.end(),
                                           participant.PeerAddress()) == rule.addresses.end()) {
            participant.Refused(Refusal("Not allowed from this address",
                                        Quoted(name) + " from " + participant.PeerAddress()));
            return false;
        }
    }
    User* user = Find(name);
    if (user == nullptr && !config_.selfRegistration) {
        participant.Refused(Refusal("Unknown user", Quoted(name) + " from " + participant.PeerAddress()));
        return false;
    }
    // The limit stops new names only; users already in the directory still log on when it is full.
    if (user == nullptr && users_.size() >= config_.limits.users) {
        participant.Refused(Refusal("User directory full", "limit of " + std::to_string(config_.limits.users) +
                                                               " users refused " + Quoted(name)));
        return false;
    }
    // A repeated CONNECT under the same name already has its place in the session list. Without
    // this exception a user at the limit could not re-bind an existing session.
    const bool rebind = participant.user == name;
    if (user != nullptr && !rebind && user->sessions.size() >= config_.limits.sessionsPerUser) {
        participant.Refused(Refusal("Too many sessions for this user",
                                    Quoted(name) + " has " + std::to_string(user->sessions.size())));
        return false;
    }
    return true;
}

void MessageRoom::Connect(Participant& participant, std::string_view name)
{
    if (!MayLogOn(participant, name)) return;
    // Done before the participant is added again, or a re-bind would list it twice and count it
    // twice. It clears participant.user, so `name` must not be a view of that string.
    Unbind(participant);
    const std::int64_t now = services_.clock();
    auto [entry, made] = users_.try_emplace(std::string(name));
    User& user = entry->second;
    if (made) {
        user.selfMade = true;
        services_.store.AddUser(name, true, now);
        services_.events.Info("user " + Quoted(name) + " made by its first CONNECT");
    } else {
        services_.store.TouchUser(name, now);
    }
    user.lastSeen = now;
    services_.requestTurnEnd();
    participant.user.assign(name);
    user.sessions.push_back(&participant);
    ++sessionCount_;
    // Every CONNECT, also a re-bind, replays the undeleted inbox from the start.
    participant.replayedUpTo = 0;
    participant.replaying = true;
    ContinueReplay(participant);
}

// Sends at most one slice per call and remembers in replayedUpTo where it stopped, so the caller
// has to call again as output drains. With a slice of 3, an inbox of 7 goes out as 3, 3 and 1, and
// the short slice ends the replay; an inbox of 6 needs a third, empty read to end it.
void MessageRoom::ContinueReplay(Participant& participant)
{
    if (!participant.replaying || participant.closed) return;
    // More only while little is waiting: a reader that does not read holds
    // about a quarter of its output cap, and the loop moves on.
    const std::size_t lowWater = config_.limits.outputBytes / 4;
    if (participant.HeldBytes() > lowWater) return;
    // At least 1: a slice of 0 would fetch nothing, and 0 < 0 below would never end the replay.
    const std::size_t slice = std::max<std::size_t>(config_.limits.inboxSlice, 1);
    const std::vector<StoredMessage> messages =
        services_.store.Inbox(participant.user, participant.replayedUpTo, slice);
    for (const StoredMessage& message : messages) {
        Send(participant, wire::BuildMessageFrame(wire::ReadTimestamp(message.stamp), message.sender, message.id,
                                                  message.text));
        // Advanced after each message, not after the slice: if the output fills up halfway, the
        // next call goes on with the message after this one. This relies on the store returning
        // ids in rising order.
        participant.replayedUpTo = message.id;
        if (participant.closed || participant.HeldBytes() > lowWater) return;
    }
    if (messages.size() < slice) participant.replaying = false;
}

void MessageRoom::Unbind(Participant& participant)
{
    if (User* user = Find(participant.user)) {
        const auto before = user->sessions.size();
        // The count drops by what was really erased, so a participant missing from the list does
        // not disturb sessionCount_.
        std::erase(user->sessions, &participant);
        sessionCount_ -= before - user->sessions.size();
    }
    participant.user.clear();
    participant.replaying = false;
}

// Must run before the participant is destroyed, since the directory holds a plain pointer to it.
// The user's entry and inbox stay, and messages it posted this turn are still delivered.
void MessageRoom::Leave(Participant& participant) { Unbind(participant); }

void MessageRoom::Delete(Participant& participant, std::int32_t id)
{
    // Only from the session's own inbox: a client cannot delete what it was
    // never sent.
    if (!services_.store.MarkDeleted(participant.user, id, services_.clock())) return;
    // inbox is unsigned; the test keeps it from wrapping round to a huge number, which would make
    // Post refuse everything as "Inbox full".
    if (User* user = Find(participant.user); user != nullptr && user->inbox > 0) --user->inbox;
    services_.requestTurnEnd();
}

void MessageRoom::SendUserList(Participant& participant)
{
    std::vector<wire::UserEntry> entries;
    entries.reserve(users_.size());
    for (const auto& [name, user] : users_) {
        // The list tells apart no session, one, and more than one: a user with 5 sessions is sent
        // as 2.
        entries.push_back({name, static_cast<int>(std::min<std::size_t>(user.sessions.size(), 2))});
    }
    Send(participant, wire::BuildUserListFrame(entries.data(), entries.size()));
}

// A message passes all checks before it touches the store, and a refusal goes to replyTo at once.
// Success is answered later, by EndTurn, because a stored message can still be lost when the
// commit fails.
void MessageRoom::Post(std::string_view from, std::string_view to, std::string_view text,
                       const std::shared_ptr<Participant>& replyTo)
{
    const auto refuse = [&](std::string why) {
        ++services_.stats.messagesRefused;
        replyTo->Refused(why);
    };
    User* recipient = IsCarriableName(to) ? Find(to) : nullptr;
    if (recipient == nullptr) return refuse(std::string(noSuchUser));
    if (!IsCarriableName(from)) return refuse(Refusal("Invalid sender name", Quoted(from)));
    if (text.size() > config_.limits.textBytes || DeliveredFrameSize(from, text) > clientFrameCapacity) {
        return refuse(Refusal("Message too long", std::to_string(text.size()) + " bytes from " + Quoted(from)));
    }
    // The count includes messages stored earlier in this same turn, so a burst cannot slip past
    // the limit before the commit.
    if (recipient->inbox >= config_.limits.inboxMessages) {
        return refuse(Refusal("Inbox full", Quoted(to) + " holds " + std::to_string(recipient->inbox)));
    }
    StoredMessage message{0, std::string(from), Stamp(services_.clock()), std::string(text)};
    std::int32_t id = 0;
    switch (services_.store.AddMessage(to, message, id)) {
    case MessageStore::AddStatus::IdsSpent:
        services_.events.Error("message ids used up: every new message is refused");
        return refuse("No message ids left on the server");
    case MessageStore::AddStatus::Failed:
        services_.events.Error("cannot store a message: " + services_.store.lastError());
        // This message is not in pending_ yet, so it is refused here; when the whole turn is lost,
        // FailTurn refuses the earlier ones. Each sender thus gets one answer per message.
        refuse(std::string(notStored));
        if (services_.store.TurnLost()) FailTurn();
        return;
    case MessageStore::AddStatus::Stored:
        break;
    }
    ++recipient->inbox;
    // The frame can be built only now, since it carries the id that AddMessage gave. The sender is
    // held weakly, so a waiting delivery does not keep a closed connection alive.
    pending_.push_back({replyTo, std::string(to), id,
                        wire::BuildMessageFrame(wire::ReadTimestamp(message.stamp), from, id, text)});
    services_.requestTurnEnd();
}

void MessageRoom::EndTurn()
{
    // Without an open turn there is nothing to commit, so surplus calls do no harm.
    if (!services_.store.InTurn()) return;
    if (!services_.store.CommitTurn()) {
        services_.events.Error("cannot store the turn's writes, commit failed: " + services_.store.lastError());
        FailTurn();
        return;
    }
    std::vector<PendingDelivery> done;
    // Emptied before anything is sent: whatever a callback might post meanwhile lands in a fresh
    // pending_ and waits for its own commit.
    done.swap(pending_);
    for (PendingDelivery& delivery : done) {
        ++services_.stats.messagesStored;
        if (User* user = Find(delivery.recipient)) {
            // A failed send drops its session and takes it out of the list we walk.
            const std::vector<Participant*> sessions = user->sessions;
            for (Participant* session : sessions) {
                // A session still replaying its inbox reaches this id itself.
                if (!session->replaying) Send(*session, delivery.frame);
            }
        }
        // If the sender has gone, lock() gives null and only the confirmation is dropped; the
        // recipients have had the message.
        if (const auto sender = delivery.sender.lock()) sender->Stored(delivery.id);
    }
}

// Undoes in memory what Post did for the lost turn: each inbox count goes down again and each
// sender still there is told. No reader has to be corrected, as these frames were never sent.
void MessageRoom::FailTurn()
{
    ++services_.stats.commitsFailed;
    std::vector<PendingDelivery> lost;
    lost.swap(pending_);
    for (PendingDelivery& delivery : lost) {
        if (User* user = Find(delivery.recipient); user != nullptr && user->inbox > 0) --user->inbox;
        ++services_.stats.messagesRefused;
        if (const auto sender = delivery.sender.lock()) sender->Refused(notStored);
    }
    services_.store.CommitTurn();  // rolls back what is left of the turn
}

// Goes straight to the sessions logged on now and is not stored. A known user without sessions
// also gives true, though nobody receives the text.
bool MessageRoom::SendError(std::string_view to, std::string_view text)
{
    User* user = Find(to);
    if (user == nullptr) return false;
    const std::string frame = wire::BuildErrorFrame(text);
    const std::vector<Participant*> sessions = user->sessions;
    for (Participant* session : sessions) Send(*session, frame);
    return true;
}

bool MessageRoom::Kick(std::string_view to)
{
    User* user = Find(to);
    if (user == nullptr) return false;
    // Walks a copy, because a Leave during the walk would erase from the live list. The user stays
    // in the directory and may log on again.
    const std::vector<Participant*> sessions = user->sessions;
    for (Participant* session : sessions) session->Close("kicked by the administrator");
    return true;
}

// An empty result means success. For a name already there, the entry keeps its sessions and inbox
// and merely becomes admin-made, which exempts it from expiry.
std::string MessageRoom::AddUser(std::string_view name)
{
    if (!IsCarriableName(name) || BearsAdministratorMark(name)) return "Invalid user name";
    if (Find(name) == nullptr && users_.size() >= config_.limits.users) return "User directory full";
    User& user = users_[std::string(name)];
    user.selfMade = false;
    if (!services_.store.AddUser(name, false, services_.clock())) return std::string(notStored);
    services_.requestTurnEnd();
    return {};
}

// Lines are separated, not ended, by a line feed, so an empty directory gives an empty string. A
// line reads "bob", "sessions=1", "inbox=3", "self-made", with tabs between.
std::string MessageRoom::UserReport() const
{
    std::string report;
    for (const auto& [name, user] : users_) {
        if (!report.empty()) report.push_back('\n');
        report += name + "\tsessions=" + std::to_string(user.sessions.size()) + "\tinbox=" +
                  std::to_string(user.inbox) + (user.selfMade ? "\tself-made" : "\tadmin-made");
    }
    return report;
}

std::string MessageRoom::Purge(int deletedDaysAgo)
{
    // 30 days put the cutoff 2592000 seconds before now; 0 days put it at now.
    const std::int64_t cutoff = services_.clock() - std::int64_t{deletedDaysAgo} * day;
    const std::int64_t purged = services_.store.PurgeDeleted(cutoff);
    const std::size_t usersBefore = users_.size();
    ExpireSelfMadeUsers();
    services_.requestTurnEnd();
    // A negative result from the store is reported as 0. The users removed are the difference in
    // directory size, taken around the expiry.
    return "purged " + std::to_string(std::max<std::int64_t>(purged, 0)) + " deleted messages, " +
           std::to_string(usersBefore - users_.size()) + " unused self-made users";
}

// Removes a user only if it made itself, has no session, holds no message and was last seen before
// the cutoff; one seen exactly at the cutoff stays. It does not commit: Load and Purge see to
// that.
void MessageRoom::ExpireSelfMadeUsers()
{
    const std::int64_t cutoff = services_.clock() - std::int64_t{config_.limits.selfMadeUserDays} * day;
    for (auto it = users_.begin(); it != users_.end();) {
        const User& user = it->second;
        if (user.selfMade && user.sessions.empty() && user.inbox == 0 && user.lastSeen < cutoff) {
            // The store is told first, since erase destroys the name that it->first refers to.
            // erase then returns the next entry, so the loop advances by itself only in the other
            // branch.
            services_.store.RemoveUser(it->first);
            it = users_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace memotak

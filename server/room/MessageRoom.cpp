#include "MessageRoom.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "AdminMark.h"
#include "Protocol.h"

namespace memotak {

namespace {

constexpr std::string_view notStored = "Message not stored: the server cannot write it";
constexpr std::string_view notDeleted = "Message not deleted: the server cannot write it";
constexpr std::string_view notRead = "Messages not sent: the server cannot read them";
constexpr std::string_view directoryNotStored = "Not logged on: the server cannot write its user directory";
constexpr std::int64_t hour = 60 * 60;
constexpr std::int64_t day = 24 * hour;
// The client's log-on name field holds 78 characters.
constexpr std::size_t maxNameBytes = 78;
// Messages purged in one turn of the schedule, so that the loop moves on.
constexpr std::size_t purgeBatch = 5000;
constexpr std::int32_t widestId = std::numeric_limits<std::int32_t>::max();

std::string Stamp(std::time_t now)
{
    std::tm local{};
    localtime_r(&now, &local);
    // A leap second would make the client mark the time invalid.
    return wire::FormatTimestamp(wire::MakeTimestamp(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                                     local.tm_hour, local.tm_min, std::min(local.tm_sec, 59)));
}

std::string Quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

// Bytes the client shows as nothing: the soft hyphen (0xAD in every Windows
// ANSI code page) and the bytes Windows-1252, the Western offices' code
// page, leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D). "js\xADmith"
// would pass for jsmith. Bytes that are letters in 1252 stay allowed even
// where another code page hides them (0xFD and 0xFE, the marks of writing
// direction in 1255 and 1256, are the Icelandic letters ý and þ in 1252).
bool IsInvisible(unsigned char c)
{
    return c == 0xAD || c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
}

// Names that differ only in the case of A-Z, in a byte shown as nothing or
// in a no-break space for a blank look alike in a note's title.
std::string Folded(std::string_view name)
{
    std::string folded;
    folded.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (IsInvisible(byte)) continue;
        folded.push_back(byte == 0xA0 ? ' ' : c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return folded;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
// White space at either end, as the user would not see it: blanks,
// controls, and the no-break space of the Windows code pages.
bool IsBlank(unsigned char c) { return c == ' ' || c == 0xA0 || IsControl(c); }

// What a new name must be besides carriable: no control character or byte
// that a title would hide, no blank at either end that makes "jsmith " of
// jsmith.
bool IsPlainName(std::string_view name)
{
    if (name.empty() || IsBlank(static_cast<unsigned char>(name.front())) ||
        IsBlank(static_cast<unsigned char>(name.back()))) {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        return IsControl(static_cast<unsigned char>(c)) || IsInvisible(static_cast<unsigned char>(c));
    });
}

double PerSecond(double perMinute) { return perMinute / 60; }

std::string Count(double rate) { return std::to_string(static_cast<long long>(rate)); }

// The user list's room for names: the frame, less its keyword and framing.
constexpr std::size_t UserListBudget()
{
    return MessageRoom::userListCapacity - (1 + 7 + 1);
}

// Names, a few of them: what an error box can show.
std::string Listed(const std::vector<std::string>& names)
{
    constexpr std::size_t shown = 5;
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < shown; ++i) text += (i == 0 ? "" : ", ") + names[i];
    if (names.size() > shown) text += " and " + std::to_string(names.size() - shown) + " more";
    return text;
}

}  // namespace

MessageRoom::MessageRoom(const ServerConfig& config, Services services)
    : config_(config), services_(std::move(services)), groups_(config.everyoneGroup)
{
}

bool MessageRoom::IsCarriableName(std::string_view name)
{
    // LF ends the line and ETX the frame; a leading STX or CR is dropped by
    // the client's reader, so "\x02bob" would pass for bob; NUL ends the
    // client's strings.
    if (name.empty() || name.size() > maxNameBytes) return false;
    return name.find_first_of(std::string_view("\0\x02\x03\n\r", 5)) == std::string_view::npos;
}

std::size_t MessageRoom::DeliveredFrameSize(std::string_view sender, std::string_view text)
{
    return wire::MessageFrameSize(sender, widestId, text);
}

bool MessageRoom::Load()
{
    const auto stored = services_.store.LoadUsers();
    auto held = services_.store.HeldBySender();
    if (!stored || !held) {
        services_.events.Error("cannot read the user directory: " + services_.store.lastError());
        return false;
    }
    held_ = std::move(*held);
    for (const StoredUser& entry : *stored) {
        User& user = Enroll(entry.name, entry.selfMade)->second;
        user.inbox = entry.inbox;
        user.used = entry.used;
        user.lastSeen = entry.lastSeen;
    }
    const std::int64_t now = services_.clock();
    for (const std::string& name : config_.users) {
        if (!IsCarriableName(name) || BearsAdministratorMark(name) || BearsGroupMark(name)) {
            services_.events.Warning("config: user name " + Quoted(name) + " cannot be carried; ignored");
            continue;
        }
        if (User* user = Find(name)) {
            SetSelfMade(*user, name, false);
        } else if (const std::string refusal = DirectoryRefusal(name, false); !refusal.empty()) {
            services_.events.Warning("config: user " + Quoted(name) + " not made: " + refusal);
            continue;
        } else {
            Enroll(name, false);
        }
        if (!services_.store.AddUser(name, false, now)) {
            services_.events.Error("cannot store user " + Quoted(name) + ": " + services_.store.lastError());
            return false;
        }
    }
    if (!LoadGroups()) return false;
    while (Sweep()) {
    }
    return CommitNow();
}

MessageRoom::User* MessageRoom::Find(std::string_view name)
{
    if (name.empty()) return nullptr;
    const auto found = users_.find(name);
    return found == users_.end() ? nullptr : &found->second;
}

MessageRoom::Session* MessageRoom::SessionOf(const Participant& participant)
{
    const auto found = sessions_.find(&participant);
    return found == sessions_.end() ? nullptr : &found->second;
}

std::string_view MessageRoom::UserOf(const Participant& participant) const
{
    const auto found = sessions_.find(&participant);
    return found == sessions_.end() ? std::string_view() : std::string_view(found->second.user);
}

std::string MessageRoom::Refusal(std::string_view why, std::string_view detail)
{
    services_.events.Info(std::string(why) + ": " + std::string(detail));
    return std::string(why);
}

// ---------------------------------------------------------------------------
// The directory and its bounds

std::string MessageRoom::DirectoryRefusal(std::string_view name, bool selfMade) const
{
    const std::size_t line = wire::UserListLineSize(name);
    const std::size_t maxUsers = config_.limits.users;
    if (users_.size() + 1 > maxUsers) return "User directory full: " + std::to_string(maxUsers) + " users";
    if (std::string full = ListBytesRefusal(name); !full.empty()) return full;
    // Self-made users fill half the directory at most: the administrator's
    // users always find room beside them.
    if (selfMade && (selfMadeCount_ + 1 > maxUsers / 2 || selfMadeBytes_ + line > UserListBudget() / 2)) {
        return "User directory full: self-made users fill their half of it";
    }
    return {};
}

std::string MessageRoom::ListBytesRefusal(std::string_view name) const
{
    if (directoryBytes_ + wire::UserListLineSize(name) <= UserListBudget()) return {};
    return "User list full: with " + Quoted(name) + " the user list would take more than the " +
           std::to_string(userListCapacity) + " bytes a client reads in one frame";
}

MessageRoom::Users::iterator MessageRoom::Enroll(std::string name, bool selfMade)
{
    const std::size_t line = wire::UserListLineSize(name);
    ++foldedNames_[Folded(name)];
    directoryBytes_ += line;
    if (selfMade) {
        ++selfMadeCount_;
        selfMadeBytes_ += line;
    }
    const auto [entry, made] = users_.try_emplace(std::move(name));
    entry->second.selfMade = selfMade;
    return entry;
}

void MessageRoom::SetSelfMade(User& user, std::string_view name, bool selfMade)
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

void MessageRoom::Disenroll(Users::iterator user)
{
    const std::size_t line = wire::UserListLineSize(user->first);
    SetSelfMade(user->second, user->first, false);
    directoryBytes_ -= line;
    const auto folded = foldedNames_.find(Folded(user->first));
    if (folded != foldedNames_.end() && --folded->second == 0) foldedNames_.erase(folded);
    users_.erase(user);
}

// ---------------------------------------------------------------------------
// Sessions

void MessageRoom::Enter(const std::shared_ptr<Participant>& participant, std::string address)
{
    Session& session = sessions_[participant.get()];
    session.participant = participant;
    session.address = std::move(address);
}

void MessageRoom::Leave(Participant& participant)
{
    const auto found = sessions_.find(&participant);
    if (found == sessions_.end()) return;
    Unbind(participant, found->second);
    sessions_.erase(found);
}

bool MessageRoom::Send(Participant& participant, std::string frame)
{
    const Session* session = SessionOf(participant);
    if (session == nullptr) return false;
    services_.frames.Sent(session->user, frame);
    ++services_.stats.framesDelivered;
    participant.Deliver(std::move(frame));
    // A reader that holds too much is closed by its delivery, and leaves.
    return SessionOf(participant) != nullptr;
}

void MessageRoom::HandleFrame(Participant& participant, std::string_view frame)
{
    Session* session = SessionOf(participant);
    if (session == nullptr) return;
    services_.frames.Received(session->user, frame);
    services_.requestTurnEnd();  // the frame log is written out at the end of the turn
    const wire::ClientFrame request = wire::ParseClientFrame(frame);
    const bool inSession = !session->user.empty();
    switch (request.kind) {
    case wire::ClientFrame::Kind::Connect:
        Connect(*session, request.userName);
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
    case wire::ClientFrame::Kind::Ignored:
        break;
    }
}

bool MessageRoom::RefuseLogOn(Session& session, std::string_view why, const std::string& detail)
{
    if (const auto participant = session.participant.lock()) {
        Send(*participant, wire::BuildErrorFrame(Refusal(why, detail)));
    }
    return false;
}

bool MessageRoom::MayMakeUser(Session& session, std::string_view name)
{
    const auto refuse = [&](std::string_view why, const std::string& detail) { return RefuseLogOn(session, why, detail); };
    const std::string from = Quoted(name) + " from " + session.address;
    if (!config_.selfRegistration) return refuse("Unknown user", from);
    if (!IsPlainName(name)) return refuse("Invalid user name", from + ": blank, control or invisible characters");
    if (BearsGroupMark(name)) return refuse("Invalid user name", from + ": the group mark");
    if (foldedNames_.contains(Folded(name))) return refuse("User name too like an existing user's", from);
    if (const std::string full = DirectoryRefusal(name, true); !full.empty()) return refuse("User directory full", full);
    Address& address = addresses_[session.address];
    if (!address.newUsers.Take(services_.clock(), config_.limits.selfMadeUsersPerHour / hour,
                               config_.limits.selfMadeUsersPerHour)) {
        return refuse("Too many new users from this address: try again later", from);
    }
    return true;
}

bool MessageRoom::MayLogOn(Session& session, std::string_view name)
{
    const auto refuse = [&](std::string_view why, const std::string& detail) { return RefuseLogOn(session, why, detail); };
    // A name with the administrator's mark would pass for the administrator.
    if (!IsCarriableName(name) || BearsAdministratorMark(name)) {
        return refuse("Invalid user name", "CONNECT from " + session.address);
    }
    const std::string folded = Folded(name);
    for (const AddressRule& rule : config_.addressRules) {
        if (Folded(rule.user) == folded &&
            std::find(rule.addresses.begin(), rule.addresses.end(), session.address) == rule.addresses.end()) {
            return refuse("Not allowed from this address", Quoted(name) + " from " + session.address);
        }
    }
    return Find(name) != nullptr || MayMakeUser(session, name);
}

void MessageRoom::MakeRoomForSession(User& user, std::string_view name, const Session& newcomer)
{
    // The newest session wins: connections that log on and idle cannot
    // lock the real user out, they only lose their place to it.
    const std::size_t cap = std::max<std::size_t>(config_.limits.sessionsPerUser, 1);
    while (user.sessions.size() >= cap) {
        Participant* oldest = user.sessions.front();
        const Session* old = SessionOf(*oldest);
        services_.events.Info("session of " + Quoted(name) + " from " + (old ? old->address : "?") +
                              " closed: replaced by a newer one from " + newcomer.address);
        oldest->Close("replaced by a newer session of its user");
        // One that does not leave on Close is taken off all the same.
        if (!user.sessions.empty() && user.sessions.front() == oldest) {
            user.sessions.erase(user.sessions.begin());
            --sessionCount_;
            if (Session* state = SessionOf(*oldest)) state->user.clear();
        }
    }
}

void MessageRoom::Connect(Session& session, std::string_view name)
{
    if (!MayLogOn(session, name)) return;
    const auto participant = session.participant.lock();
    if (!participant) return;
    Unbind(*participant, session);
    const std::int64_t now = services_.clock();
    User* user = Find(name);
    if (user == nullptr) {
        const auto made = Enroll(std::string(name), true);
        if (!services_.store.AddUser(name, true, now)) {
            services_.events.Error("cannot store user " + Quoted(name) + ": " + services_.store.lastError());
            Disenroll(made);
            Send(*participant, wire::BuildErrorFrame(directoryNotStored));
            if (services_.store.TurnLost()) FailTurn();
            return;
        }
        unsavedUsers_.emplace_back(name);
        user = &made->second;
        services_.events.Info("user " + Quoted(name) + " made by its first CONNECT from " + session.address);
    } else {
        MakeRoomForSession(*user, name, session);
        if (!services_.store.TouchUser(name, now)) {
            services_.events.Warning("cannot note the log-on of " + Quoted(name) + ": " +
                                     services_.store.lastError());
            if (services_.store.TurnLost()) FailTurn();
        }
    }
    user->lastSeen = now;
    services_.requestTurnEnd();
    session.user.assign(name);
    user->sessions.push_back(participant.get());
    ++sessionCount_;
    // Every CONNECT, also a re-bind, replays the undeleted inbox from the start.
    session.replayedUpTo = 0;
    session.replaying = true;
    ContinueReplay(*participant);
}

void MessageRoom::ContinueReplay(Participant& participant)
{
    Session* session = SessionOf(participant);
    if (session == nullptr || !session->replaying) return;
    // More only while little is waiting: a reader that does not read holds
    // about a quarter of its output cap, and the loop moves on.
    const std::size_t lowWater = config_.limits.outputBytes / 4;
    if (participant.HeldBytes() > lowWater) return;
    const std::size_t slice = std::max<std::size_t>(config_.limits.inboxSlice, 1);
    const auto messages = services_.store.Inbox(session->user, session->replayedUpTo, slice);
    if (!messages) {
        services_.events.Error("cannot read the inbox of " + Quoted(session->user) + ": " +
                               services_.store.lastError());
        session->replaying = false;
        Send(participant, wire::BuildErrorFrame(notRead));
        return;
    }
    for (const StoredMessage& message : *messages) {
        session->replayedUpTo = message.order;
        if (!Send(participant, wire::BuildMessageFrame(wire::ReadTimestamp(message.stamp), message.sender,
                                                       message.id, message.text))) {
            return;
        }
        if (participant.HeldBytes() > lowWater) return;
    }
    if (messages->size() < slice) session->replaying = false;
}

void MessageRoom::Unbind(Participant& participant, Session& session)
{
    if (User* user = Find(session.user)) {
        const auto before = user->sessions.size();
        std::erase(user->sessions, &participant);
        sessionCount_ -= before - user->sessions.size();
    }
    session.user.clear();
    session.replaying = false;
}

void MessageRoom::Delete(Session& session, std::int32_t id)
{
    // Only from the session's own inbox: a client cannot delete what it was
    // never sent.
    switch (services_.store.MarkDeleted(session.user, id, services_.clock())) {
    case MessageStore::DeleteStatus::NotFound:
        return;
    case MessageStore::DeleteStatus::Failed:
        services_.events.Error("cannot store the deletion of message " + std::to_string(id) + " of " +
                               Quoted(session.user) + ": " + services_.store.lastError());
        if (const auto participant = session.participant.lock()) {
            Send(*participant, wire::BuildErrorFrame(notDeleted));
        }
        if (services_.store.TurnLost()) FailTurn();
        return;
    case MessageStore::DeleteStatus::Deleted:
        break;
    }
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
    entries.reserve(users_.size() + groups_.groups().size() + 1);
    const auto status = [](std::size_t online) { return static_cast<int>(std::min<std::size_t>(online, 2)); };
    if (!groups_.everyone().empty()) entries.push_back({groups_.everyone(), status(OnlineMembers(groups_.everyone()))});
    for (const auto& [name, group] : groups_.groups()) entries.push_back({name, status(OnlineMembers(name))});
    std::size_t bytes = wire::UserListFrameSize(entries.data(), entries.size());
    for (const auto& [name, user] : users_) {
        // The directory's bounds keep the list within the client's frame;
        // a directory made before them is cut rather than drop the reader.
        bytes += wire::UserListLineSize(name);
        if (bytes > userListCapacity) {
            services_.events.Warning("the user list is cut at " + std::to_string(entries.size()) +
                                     " users: more would not fit the client's frame");
            break;
        }
        entries.push_back({name, static_cast<int>(std::min<std::size_t>(user.sessions.size(), 2))});
    }
    Send(participant, wire::BuildUserListFrame(entries.data(), entries.size()));
}

// ---------------------------------------------------------------------------
// Messages

std::string MessageRoom::SenderRefusal(User& sender, const Session& session, std::string_view text,
                                       std::size_t copies)
{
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
    if (!addresses_[session.address].messages.Take(now, PerSecond(limits.addressMessagesPerMinute),
                                                    limits.addressMessagesPerMinute, count)) {
        return Refusal("Message not stored: too many messages from this computer, wait a minute",
                       session.address + " sends more than " + Count(limits.addressMessagesPerMinute) + " a minute");
    }
    const auto held = held_.find(name);
    const std::uint64_t holds = held == held_.end() ? 0 : held->second;
    if (limits.userStoreBytes != 0 && holds + copies * MessageStore::HeldBytes(text) > limits.userStoreBytes) {
        return Refusal("Message not stored: your messages fill your share of the server",
                       Quoted(name) + " holds " + std::to_string(holds) + " bytes until purged");
    }
    return {};
}

void MessageRoom::Submit(Session& session, std::string_view to, std::string_view text)
{
    const std::weak_ptr<Participant> sender = session.participant;
    const Answer answer = [this, sender](const Outcome& outcome) {
        const std::string& told = outcome.refusal.empty() ? outcome.notice : outcome.refusal;
        if (told.empty()) return;
        if (const auto participant = sender.lock()) Send(*participant, wire::BuildErrorFrame(told));
    };
    Store(session.user, to, text, answer, &session);
}

void MessageRoom::Post(std::string_view from, std::string_view to, std::string_view text, Answer answer)
{
    Store(from, to, text, answer, nullptr);
}

void MessageRoom::Store(std::string_view from, std::string_view to, std::string_view text, const Answer& answer,
                        const Session* session)
{
    const auto refuse = [&](std::string why) {
        ++services_.stats.messagesRefused;
        answer({0, std::move(why), {}, {}});
    };
    if (BearsGroupMark(to) && (groups_.Find(to) != nullptr || groups_.IsEveryone(to))) {
        return StoreToGroup(from, to, text, answer, session);
    }
    User* recipient = IsCarriableName(to) ? Find(to) : nullptr;
    if (recipient == nullptr) return refuse(std::string(noSuchUser));
    if (!IsCarriableName(from)) return refuse(Refusal("Invalid sender name", Quoted(from)));
    if (text.size() > config_.limits.textBytes || DeliveredFrameSize(from, text) > clientFrameCapacity) {
        return refuse(Refusal("Message too long", std::to_string(text.size()) + " bytes from " + Quoted(from)));
    }
    if (recipient->inbox >= config_.limits.inboxMessages) {
        return refuse(Refusal("Inbox full", Quoted(to) + " holds " + std::to_string(recipient->inbox)));
    }
    // A client's sender is held to the rates and the quota; the administrator is not.
    User* sender = session != nullptr ? Find(session->user) : nullptr;
    if (sender != nullptr) {
        if (std::string why = SenderRefusal(*sender, *session, text); !why.empty()) return refuse(std::move(why));
    }
    StoredMessage message{0, std::string(from), Stamp(services_.clock()), std::string(text)};
    switch (services_.store.AddMessage(to, message)) {
    case MessageStore::AddStatus::IdsSpent:
        services_.events.Error("every message id is in use: the message is refused");
        return refuse("No message ids left on the server");
    case MessageStore::AddStatus::Failed:
        services_.events.Error("cannot store a message: " + services_.store.lastError());
        refuse(std::string(notStored));
        if (services_.store.TurnLost()) FailTurn();
        return;
    case MessageStore::AddStatus::Stored:
        break;
    }
    ++recipient->inbox;
    const std::uint64_t held = MessageStore::HeldBytes(text);
    held_[std::string(from)] += held;
    MarkUsed(to, *recipient);
    if (sender != nullptr) MarkUsed(from, *sender);
    pending_.push_back({answer, std::string(from), std::string(to), message.id, held,
                        wire::BuildMessageFrame(wire::ReadTimestamp(message.stamp), from, message.id, text)});
    services_.requestTurnEnd();
}

void MessageRoom::MarkUsed(std::string_view name, User& user)
{
    if (user.used) return;
    user.used = true;
    if (!services_.store.MarkUsed(name)) {
        services_.events.Warning("cannot note that " + Quoted(name) + " is used: " + services_.store.lastError());
    }
}

// ---------------------------------------------------------------------------
// Groups

std::size_t MessageRoom::OnlineMembers(std::string_view group) const
{
    const auto online = [this](std::string_view name) {
        const auto user = users_.find(name);
        return user != users_.end() && !user->second.sessions.empty();
    };
    if (groups_.IsEveryone(group)) {
        return static_cast<std::size_t>(
            std::count_if(users_.begin(), users_.end(), [](const auto& user) { return !user.second.sessions.empty(); }));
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
        for (const auto& [name, user] : users_) consider(name, user);
    } else {
        for (const std::string& member : groups_.Find(group)->members) {
            if (const auto user = users_.find(member); user != users_.end()) consider(member, user->second);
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
    return ListBytesRefusal(name);
}

bool MessageRoom::LoadGroups()
{
    const auto stored = services_.store.LoadGroups();
    if (!stored) {
        services_.events.Error("cannot read the groups: " + services_.store.lastError());
        return false;
    }
    if (!groups_.everyone().empty()) directoryBytes_ += wire::UserListLineSize(groups_.everyone());
    for (const StoredGroup& entry : *stored) {
        if (const std::string refusal = GroupNameRefusal(entry.name); !refusal.empty()) {
            services_.events.Warning("group " + Quoted(entry.name) + " not served: " + refusal);
            continue;
        }
        GroupDirectory::Group& group = groups_.Add(entry.name, entry.configured);
        group.members.insert(entry.members.begin(), entry.members.end());
        directoryBytes_ += wire::UserListLineSize(entry.name);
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
            directoryBytes_ += wire::UserListLineSize(name);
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
        directoryBytes_ -= wire::UserListLineSize(name);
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
    directoryBytes_ += wire::UserListLineSize(group);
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
    directoryBytes_ -= wire::UserListLineSize(group);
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

std::string MessageRoom::GroupReport() const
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
        line(groups_.everyone(), users_.size(), "built-in", who);
    }
    for (const auto& [name, group] : groups_.groups()) {
        line(name, group.members.size(), group.configured ? "config" : "admin-made", MembersText(name));
    }
    return report;
}

// ---------------------------------------------------------------------------
// Turns

void MessageRoom::EndTurn()
{
    if (!services_.store.InTurn()) return;
    if (!services_.store.CommitTurn()) {
        services_.events.Error("cannot store the turn's writes, commit failed: " + services_.store.lastError());
        FailTurn();
        return;
    }
    lastCommitFailed_ = false;
    pendingDeletions_.clear();
    unsavedUsers_.clear();
    std::vector<PendingDelivery> done;
    done.swap(pending_);
    for (PendingDelivery& delivery : done) {
        ++services_.stats.messagesStored;
        if (User* user = Find(delivery.recipient)) {
            // A failed send drops its session and takes it out of the list we walk.
            const std::vector<Participant*> sessions = user->sessions;
            for (Participant* participant : sessions) {
                // A session still replaying its inbox reaches this message itself.
                const Session* session = SessionOf(*participant);
                if (session != nullptr && !session->replaying) Send(*participant, delivery.frame);
            }
        }
        delivery.answer({delivery.id, {}, {}, {}});
    }
}

bool MessageRoom::CommitNow()
{
    lastCommitFailed_ = false;
    EndTurn();
    return !lastCommitFailed_;
}

void MessageRoom::FailTurn()
{
    ++services_.stats.commitsFailed;
    lastCommitFailed_ = true;
    std::vector<PendingDelivery> lost;
    lost.swap(pending_);
    for (PendingDelivery& delivery : lost) {
        if (User* user = Find(delivery.recipient); user != nullptr && user->inbox > 0) --user->inbox;
        Release({{delivery.sender, delivery.held}});
        ++services_.stats.messagesRefused;
        delivery.answer({0, std::string(notStored), {}, {}});
    }
    std::vector<PendingDeletion> undone;
    undone.swap(pendingDeletions_);
    for (const PendingDeletion& deletion : undone) {
        if (User* user = Find(deletion.recipient)) ++user->inbox;
        if (const auto participant = deletion.participant.lock()) Send(*participant, wire::BuildErrorFrame(notDeleted));
    }
    std::vector<std::string> unsaved;
    unsaved.swap(unsavedUsers_);
    for (const std::string& name : unsaved) {
        const auto user = users_.find(name);
        if (user == users_.end()) continue;
        const std::vector<Participant*> sessions = user->second.sessions;
        for (Participant* participant : sessions) {
            Send(*participant, wire::BuildErrorFrame(directoryNotStored));
            if (Session* session = SessionOf(*participant)) Unbind(*participant, *session);
        }
        Disenroll(user);
    }
    services_.store.CommitTurn();  // rolls back what is left of the turn
}

void MessageRoom::Release(const BytesBySender& freed)
{
    for (const auto& [sender, bytes] : freed) {
        const auto held = held_.find(sender);
        if (held == held_.end()) continue;
        held->second -= std::min(held->second, bytes);
        if (held->second == 0) held_.erase(held);
    }
}

// ---------------------------------------------------------------------------
// The schedule

bool MessageRoom::Sweep()
{
    const std::int64_t now = services_.clock();
    const std::int64_t due = now - std::int64_t{config_.limits.purgeDays} * day;
    const auto purged = services_.store.Purge(due, due, purgeBatch);
    if (!purged) {
        services_.events.Error("cannot purge deleted messages: " + services_.store.lastError());
        if (services_.store.TurnLost()) FailTurn();
        return false;
    }
    // The quota is given back only once the purge is durable.
    if (!CommitNow()) return false;
    Release(purged->freed);
    if (purged->messages > 0) {
        services_.events.Info("purged " + std::to_string(purged->messages) + " messages deleted " +
                              std::to_string(config_.limits.purgeDays) + " days ago or more");
    }
    ExpireSelfMadeUsers();
    for (auto it = addresses_.begin(); it != addresses_.end();) {
        const bool idle = it->second.messages.Empty(now, PerSecond(config_.limits.addressMessagesPerMinute)) &&
                          it->second.newUsers.Empty(now, config_.limits.selfMadeUsersPerHour / hour);
        it = idle ? addresses_.erase(it) : std::next(it);
    }
    services_.requestTurnEnd();
    return purged->messages == static_cast<std::int64_t>(purgeBatch);
}

void MessageRoom::ExpireSelfMadeUsers()
{
    const std::int64_t now = services_.clock();
    const std::int64_t seenBefore = now - std::int64_t{config_.limits.selfMadeUserDays} * day;
    const std::int64_t unusedBefore = now - std::int64_t{config_.limits.unusedUserHours} * hour;
    for (auto it = users_.begin(); it != users_.end();) {
        const User& user = it->second;
        const bool due = user.used ? user.lastSeen < seenBefore : user.lastSeen < unusedBefore;
        if (!user.selfMade || !user.sessions.empty() || user.inbox != 0 || !due) {
            ++it;
            continue;
        }
        const auto removal = services_.store.RemoveUser(it->first, now);
        if (!removal) {
            services_.events.Error("cannot expire user " + Quoted(it->first) + ": " + services_.store.lastError());
            if (services_.store.TurnLost()) FailTurn();
            return;
        }
        Release(removal->freed);
        groups_.DropMember(it->first);
        services_.events.Info("user " + Quoted(it->first) + " expired: self-made and unused");
        const auto next = std::next(it);
        Disenroll(it);
        it = next;
    }
}

// ---------------------------------------------------------------------------
// Admin commands

std::string MessageRoom::SendError(std::string_view to, std::string_view text)
{
    User* user = Find(to);
    if (user == nullptr) return std::string(noSuchUser);
    const std::string frame = wire::BuildErrorFrame(text);
    const std::vector<Participant*> sessions = user->sessions;
    for (Participant* session : sessions) Send(*session, frame);
    return {};
}

std::string MessageRoom::Kick(std::string_view to)
{
    User* user = Find(to);
    if (user == nullptr) return std::string(noSuchUser);
    const std::vector<Participant*> sessions = user->sessions;
    for (Participant* session : sessions) session->Close("kicked by the administrator");
    return {};
}

std::string MessageRoom::AddUser(std::string_view name)
{
    if (!IsCarriableName(name) || BearsAdministratorMark(name)) return "Invalid user name";
    if (BearsGroupMark(name) && Find(name) == nullptr) {
        return "Invalid user name: a leading '" + std::string(1, groupMark) + "' marks a group";
    }
    const std::string notWritten = "User not stored: the server cannot write its directory";
    const bool made = Find(name) == nullptr;
    if (made) {
        if (std::string refusal = DirectoryRefusal(name, false); !refusal.empty()) return refusal;
        Enroll(std::string(name), false);
    }
    if (!services_.store.AddUser(name, false, services_.clock())) {
        services_.events.Error("cannot store user " + Quoted(name) + ": " + services_.store.lastError());
        if (made) Disenroll(users_.find(name));
        if (services_.store.TurnLost()) FailTurn();
        return notWritten;
    }
    User& user = *Find(name);
    SetSelfMade(user, name, false);
    user.used = true;
    // Answered once durable; a failed commit takes a new user out again.
    if (made) unsavedUsers_.emplace_back(name);
    return CommitNow() ? std::string() : notWritten;
}

MessageRoom::AdminResult MessageRoom::RemoveUser(std::string_view name)
{
    const auto user = users_.find(name);
    if (user == users_.end()) return {std::string(noSuchUser), {}};
    const std::string notWritten = "User not removed: the server cannot write its directory";
    const auto removal = services_.store.RemoveUser(name, services_.clock());
    if (!removal) {
        services_.events.Error("cannot remove user " + Quoted(name) + ": " + services_.store.lastError());
        if (services_.store.TurnLost()) FailTurn();
        return {notWritten, {}};
    }
    if (!CommitNow()) return {notWritten, {}};
    Release(removal->freed);
    groups_.DropMember(name);
    const std::vector<Participant*> sessions = user->second.sessions;
    for (Participant* session : sessions) {
        session->Close("its user was removed by the administrator");
        // Each leaves on Close; one that does not is logged off all the same.
        if (Session* state = SessionOf(*session)) Unbind(*session, *state);
    }
    Disenroll(users_.find(name));
    services_.events.Info("user " + Quoted(name) + " removed by the administrator with its " +
                          std::to_string(removal->messages) + " messages");
    std::string report = "removed " + Quoted(name) + " and the " + std::to_string(removal->messages) +
                         " messages stored for it";
    if (std::find(config_.users.begin(), config_.users.end(), name) != config_.users.end()) {
        report += "; it is in the config's user list and comes back at the next start";
    }
    return {{}, report};
}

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

MessageRoom::AdminResult MessageRoom::Purge(int deletedDaysAgo)
{
    // Messages deleted more recently than the purge age lose their texts
    // only: their ids stay taken until then, so none is given again early.
    const std::int64_t now = services_.clock();
    const std::int64_t emptyBefore = now - std::int64_t{deletedDaysAgo} * day;
    const std::int64_t removeBefore =
        now - std::int64_t{std::max(deletedDaysAgo, config_.limits.purgeDays)} * day;
    const auto purged = services_.store.Purge(removeBefore, emptyBefore, std::numeric_limits<std::int32_t>::max());
    if (!purged || !CommitNow()) {
        services_.events.Error("cannot purge deleted messages: " + services_.store.lastError());
        if (services_.store.TurnLost()) FailTurn();
        return {"Not purged: the server cannot write its database", {}};
    }
    Release(purged->freed);
    const std::size_t usersBefore = users_.size();
    ExpireSelfMadeUsers();
    CommitNow();
    return {{}, "purged " + std::to_string(purged->messages) + " deleted messages, " +
                    std::to_string(usersBefore - users_.size()) + " unused self-made users"};
}

}  // namespace memotak

// The room's log-on: who may log on and be made a user, the room made for
// a new session among its user's others (at every server sharing the
// store), the replay of the inbox that follows, and a session's unbinding.
#include <algorithm>

#include "AdminMark.h"
#include "MessageRoom.h"
#include "Protocol.h"
#include "RoomCommon.h"

namespace memotak {

using namespace room_rules;

bool MessageRoom::RefuseLogOn(Session& session, std::string_view why, const std::string& detail)
{
    if (const auto participant = session.participant.lock()) {
        Send(*participant, wire::BuildErrorFrame(Refusal(why, detail)));
    }
    return false;
}

bool MessageRoom::MayMakeUser(Session& session, std::string_view name)
{
    const auto refuse = [&](std::string_view why, const std::string& detail) {
        return RefuseLogOn(session, why, detail);
    };
    const std::string from = Quoted(name) + " from " + session.address;
    if (!config_.selfRegistration) return refuse("Unknown user", from);
    if (!IsPlainName(name)) return refuse("Invalid user name", from + ": blank, control or invisible characters");
    if (BearsGroupMark(name)) return refuse("Invalid user name", from + ": the group mark");
    if (directory_.TakenAlike(name)) return refuse("User name too like an existing user's", from);
    if (const std::string full = directory_.Refusal(name, true); !full.empty())
        return refuse("User directory full", full);
    Address& address = addresses_[session.address];
    if (!address.newUsers.Take(services_.clock(), config_.limits.selfMadeUsersPerHour / hour,
                               config_.limits.selfMadeUsersPerHour)) {
        return refuse("Too many new users from this address: try again later", from);
    }
    if (config_.limits.selfMadeUsersPerHour > 0) {
        charges_.push_back({RateCharge::Kind::AddressNewUsers, session.address, 1});
    }
    return true;
}

bool MessageRoom::MayLogOn(Session& session, std::string_view name)
{
    const auto refuse = [&](std::string_view why, const std::string& detail) {
        return RefuseLogOn(session, why, detail);
    };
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
    // With other servers on the store, their sessions count too.
    if (services_.store.Shared() && services_.store.InTurn()) return MakeRoomInCluster(user, name, newcomer, cap);
    while (user.sessions.size() >= cap) CloseOldestSession(user, name, "from " + newcomer.address);
}

void MessageRoom::CloseOldestSession(User& user, std::string_view name, std::string_view newcomer)
{
    Participant* oldest = user.sessions.front();
    const Session* old = SessionOf(*oldest);
    services_.events.Info("session of " + Quoted(name) + " from " + (old ? old->address : "?") +
                          " closed: replaced by a newer one " + std::string(newcomer));
    oldest->Close("replaced by a newer session of its user");
    // One that does not leave on Close is taken off all the same.
    if (!user.sessions.empty() && user.sessions.front() == oldest) {
        user.sessions.erase(user.sessions.begin());
        --sessionCount_;
        if (Session* state = SessionOf(*oldest)) state->user.clear();
        services_.store.SetPresent(name, user.sessions.size());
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
        user = MakeUser(session, name);
        if (user == nullptr) return;
    } else {
        // The log-on's write first: its turn holds the store's lock while
        // the sessions are counted.
        if (!services_.store.TouchUser(name, now)) {
            services_.events.Warning("cannot note the log-on of " + Quoted(name) + ": " +
                                     services_.store.lastError());
            if (services_.store.TurnLost()) FailTurn();
        }
        MakeRoomForSession(*user, name, session);
    }
    user->lastSeen = now;
    services_.requestTurnEnd();
    session.user.assign(name);
    user->sessions.push_back(participant.get());
    services_.store.SetPresent(name, user->sessions.size());
    ++sessionCount_;
    // Every CONNECT, also a re-bind, replays the undeleted inbox from the start.
    session.replayedUpTo = 0;
    session.replaying = true;
    session.catchingUp = false;
    ContinueReplay(*participant);
}

MessageRoom::User* MessageRoom::MakeUser(Session& session, std::string_view name)
{
    // With other servers on the store, the directory's bounds are held to
    // what the store holds, counted inside the batch, whose turn holds the
    // store's lock: two servers that make users at once do not both take
    // the last place.
    const bool batched = services_.store.Shared() && services_.store.BeginBatch();
    const auto made = directory_.Enroll(std::string(name), true);
    bool stored = services_.store.AddUser(name, true, services_.clock());
    std::string full;
    if (batched) {
        if (stored) full = FullInStore();
        stored = services_.store.EndBatch(stored && full.empty()) && stored;
    }
    if (!stored) {
        services_.events.Error("cannot store user " + Quoted(name) + ": " + services_.store.lastError());
        directory_.Disenroll(made);
        if (const auto participant = session.participant.lock()) {
            Send(*participant, wire::BuildErrorFrame(directoryNotStored));
        }
        if (services_.store.TurnLost()) FailTurn();
        return nullptr;
    }
    if (!full.empty()) {
        directory_.Disenroll(made);
        RefuseLogOn(session, "User directory full", full);
        return nullptr;
    }
    unsavedUsers_.emplace_back(name);
    services_.events.Info("user " + Quoted(name) + " made by its first " +
                          (session.signOn == SignOnStage::Start ? "CONNECT" : "sign-on") + " from " + session.address);
    return &made->second;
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
        session->replaying = false;
        // The client asked for nothing: the store wakes everyone again once
        // it can be read (its connection made again).
        if (session->catchingUp) return;
        services_.events.Error("cannot read the inbox of " + Quoted(session->user) + ": " +
                               services_.store.lastError());
        Send(participant, wire::BuildErrorFrame(notRead));
        return;
    }
    for (const StoredMessage& message : *messages) {
        session->replayedUpTo = message.order;
        Send(participant,
             wire::BuildMessageFrame(wire::ReadTimestamp(message.stamp), message.sender, message.id, message.text));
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
        services_.store.SetPresent(session.user, user->sessions.size());
    }
    session.user.clear();
    session.replaying = false;
}

}  // namespace memotak

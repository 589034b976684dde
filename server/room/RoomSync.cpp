// The directory and the groups from a store that other servers share: what
// another server made, removed or changed is read from the store once its
// commit says so, a user or a group at a time, or all of it when what was
// changed cannot be told (a listening connection made again); the
// administrator's orders for sessions, given at another server, carried
// out on the sessions here; and the limits on users and senders counted
// over every server (sessions per user, the directory's bounds, the rates
// and quota another server charges).
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MessageRoom.h"
#include "RoomCommon.h"

namespace memotak {

using namespace room_rules;

void MessageRoom::SyncDirectory(const DirectoryChange& change)
{
    switch (change.kind) {
    case DirectoryChange::Kind::User: {
        std::optional<StoredUser> stored;
        if (!services_.store.LoadUser(change.name, stored)) {
            services_.events.Error("cannot read user " + Quoted(change.name) + " as another server changed it: " +
                                   services_.store.lastError());
            return;
        }
        // A group it joined in the same commit is named after it.
        SyncUser(change.name, stored ? &*stored : nullptr);
        return;
    }
    case DirectoryChange::Kind::Group:
        groups_.Sync(change.name);
        return;
    case DirectoryChange::Kind::Everything:
        SyncEverything();
        return;
    }
}

void MessageRoom::SyncUser(std::string_view name, const StoredUser* stored)
{
    User* user = Find(name);
    if (stored == nullptr) {
        if (user == nullptr) return;
        const std::size_t sessions = user->sessions.size();
        DropUser(name, "its user was removed");
        services_.events.Info("user " + Quoted(name) + " removed at another server; its " + std::to_string(sessions) +
                              " sessions here closed");
        return;
    }
    if (user == nullptr) {
        // The names in the store were checked where they were made; one
        // this server cannot carry is left out of its list.
        if (!IsCarriableName(name)) return;
        user = &directory_.Enroll(std::string(name), stored->selfMade)->second;
        services_.events.Debug("user " + Quoted(name) + " made at another server");
    } else {
        directory_.SetSelfMade(*user, name, stored->selfMade);
    }
    user->used = user->used || stored->used;
    user->lastSeen = std::max(user->lastSeen, stored->lastSeen);
    user->inbox = stored->inbox;
    user->inboxUnsure = false;
}

void MessageRoom::SyncEverything()
{
    const auto stored = services_.store.LoadUsers();
    if (!stored) {
        services_.events.Error("cannot read the user directory again: " + services_.store.lastError());
        return;
    }
    std::set<std::string, std::less<>> named;
    for (const StoredUser& entry : *stored) {
        named.insert(entry.name);
        SyncUser(entry.name, &entry);
    }
    std::vector<std::string> gone;
    for (const auto& [name, user] : directory_.users()) {
        if (!named.contains(name)) gone.push_back(name);
    }
    for (const std::string& name : gone) SyncUser(name, nullptr);
    groups_.SyncAll();
    // What the other servers told of their senders' bytes may have been
    // missed with the rest: the store's own count.
    if (auto held = services_.store.HeldBySender()) {
        held_ = std::move(*held);
    } else {
        services_.events.Warning("cannot read what each sender's messages hold: " + services_.store.lastError());
    }
}

void MessageRoom::DropUser(std::string_view name, std::string_view why)
{
    User* user = Find(name);
    if (user == nullptr) return;
    const std::vector<Participant*> sessions = user->sessions;
    for (Participant* session : sessions) {
        session->Close(std::string(why));
        // Each leaves on Close; one that does not is logged off all the same.
        if (Session* state = SessionOf(*session)) Unbind(*session, *state);
    }
    groups_.DropMember(name);
    directory_.Disenroll(directory_.users().find(name));
}

void MessageRoom::MakeRoomInCluster(User& user, std::string_view name, const Session& newcomer, std::size_t cap)
{
    // The other servers' sessions as their log-ons committed them, read
    // inside this log-on's turn, which holds the store's lock, so two
    // log-ons at two servers count each other. This server's oldest go
    // first; what is still too many, the servers with the most sessions of
    // the user are told to close.
    std::optional<SessionsByServer> others = services_.store.SessionsAtOthers(name);
    if (!others) {
        services_.events.Warning("cannot count the sessions of " + Quoted(name) + " at the other servers: " +
                                 services_.store.lastError());
        others.emplace();
    }
    // What this turn has already told them to keep, not yet done.
    if (const auto told = keepOrdered_.find(name); told != keepOrdered_.end()) {
        for (auto& [server, sessions] : *others) {
            if (const auto kept = told->second.find(server); kept != told->second.end())
                sessions = std::min(sessions, kept->second);
        }
    }
    std::size_t elsewhere = 0;
    for (const auto& [server, sessions] : *others) elsewhere += sessions;
    std::size_t excess = user.sessions.size() + elsewhere + 1 > cap ? user.sessions.size() + elsewhere + 1 - cap : 0;
    const std::size_t here = std::min(excess, user.sessions.size());
    excess -= here;
    std::vector<std::pair<std::size_t, std::string>> byCount;
    for (const auto& [server, sessions] : *others) byCount.emplace_back(sessions, server);
    std::sort(byCount.rbegin(), byCount.rend());
    for (const auto& [sessions, server] : byCount) {
        if (excess == 0) break;
        const std::size_t shed = std::min(excess, sessions);
        excess -= shed;
        services_.events.Info(std::to_string(shed) + " sessions of " + Quoted(name) + " at server " + server +
                              " to be closed: replaced by a newer one from " + newcomer.address);
        keepOrdered_[std::string(name)][server] = sessions - shed;
        if (!services_.store.TellOthers({SessionOrder::Kind::Shed, std::string(name), {}, server, sessions - shed})) {
            services_.events.Warning("cannot tell server " + server + " to close sessions of " + Quoted(name) +
                                     ": " + services_.store.lastError());
        }
    }
    const std::size_t keep = user.sessions.size() - here;
    while (user.sessions.size() > keep) CloseOldestSession(user, name, "from " + newcomer.address);
}

std::string MessageRoom::FullInStore()
{
    // Unknown when it cannot be counted: the bounds of this server's own
    // directory held.
    const auto count = services_.store.CountUsers();
    if (!count) return {};
    const std::size_t most = config_.limits.users;
    if (count->users > most) return "User directory full: " + std::to_string(most) + " users";
    if (count->selfMade > most / 2) return "User directory full: self-made users fill their half of it";
    return {};
}

void MessageRoom::ChargeRate(const RateCharge& charge)
{
    const ServerLimits& limits = config_.limits;
    const double now = static_cast<double>(services_.clock());
    const double count = charge.count;
    switch (charge.kind) {
    case RateCharge::Kind::UserMessages:
        if (User* user = Find(charge.key)) {
            user->sending.Charge(now, PerSecond(limits.userMessagesPerMinute), limits.userMessagesPerMinute, count);
        }
        return;
    case RateCharge::Kind::AddressMessages:
        // Other servers' clients' addresses: as many as they serve, and
        // tidied as this server's own are.
        if (limits.addressMessagesPerMinute > 0) {
            addresses_[charge.key].messages.Charge(now, PerSecond(limits.addressMessagesPerMinute),
                                                   limits.addressMessagesPerMinute, count);
        }
        return;
    case RateCharge::Kind::AddressNewUsers:
        if (limits.selfMadeUsersPerHour > 0) {
            addresses_[charge.key].newUsers.Charge(now, limits.selfMadeUsersPerHour / hour,
                                                   limits.selfMadeUsersPerHour, count);
        }
        return;
    case RateCharge::Kind::HeldBytes:
        // Senders of the store's messages: read again from it every hour.
        held_[charge.key] += charge.count;
        return;
    case RateCharge::Kind::ReleasedBytes:
        Release({{charge.key, charge.count}});
        return;
    }
}

void MessageRoom::Obey(const SessionOrder& order)
{
    User* user = Find(order.user);
    if (user == nullptr || user->sessions.empty()) return;
    const std::vector<Participant*> sessions = user->sessions;
    switch (order.kind) {
    case SessionOrder::Kind::Kick:
        services_.events.Info("sessions of " + Quoted(order.user) + " kicked by the administrator at another server");
        for (Participant* session : sessions) session->Close("kicked by the administrator");
        return;
    case SessionOrder::Kind::Error: {
        const std::string frame = wire::BuildErrorFrame(order.text);
        for (Participant* session : sessions) Send(*session, frame);
        return;
    }
    case SessionOrder::Kind::Shed:
        // Bounded by the sessions it has here.
        while (user->sessions.size() > order.count) CloseOldestSession(*user, order.user, "at another server");
        return;
    }
}

}  // namespace memotak

// The room's schedule and the admin commands on its users and messages.
#include "MessageRoom.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "AdminMark.h"
#include "Protocol.h"
#include "RoomCommon.h"

namespace memotak {

using namespace room_rules;

// ---------------------------------------------------------------------------
// The schedule

bool MessageRoom::Sweep()
{
    const std::int64_t now = services_.clock();
    // With purgeDays at 30 the cutoff lies 30 * 86,400 = 2,592,000 seconds before now. The same
    // value is passed as both cutoffs below, so the schedule has no separate, later cutoff for
    // emptying texts as PurgeWork has.
    const std::int64_t due = now - std::int64_t{config_.limits.purgeDays} * day;
    MessageStore::Cursor from;
    const auto purged = services_.store.Purge(due, due, purgeBatch, from);
    if (!purged) {
        services_.events.Error("cannot purge deleted messages: " + services_.store.lastError());
        if (services_.store.TurnLost()) FailTurn();
        return false;
    }
    // The quota is given back only once the purge is durable.
    if (!CommitNow()) return false;
    Freed(purged->freed);
    if (purged->messages > 0) {
        services_.events.Info("purged " + std::to_string(purged->messages) + " messages deleted " +
                              std::to_string(config_.limits.purgeDays) + " days ago or more");
    }
    // Expiry does not call CommitNow itself, so its removals still belong to the open turn. The
    // turn end requested below covers them.
    ExpireSelfMadeUsers();
    Tidy();
    services_.requestTurnEnd();
    // True asks the caller to sweep again: a full batch of 5000 looked at may have left more
    // behind, while 4999 means the end was reached. When exactly 5000 were left, the next sweep
    // simply finds nothing.
    return purged->looked == purgeBatch;
}

// Forgets the addresses whose three rate counters have all run empty, which keeps the map from
// growing with each address ever seen. One counter still in use keeps the whole entry.
void MessageRoom::Tidy()
{
    const std::int64_t now = services_.clock();
    for (auto it = addresses_.begin(); it != addresses_.end();) {
        // The counters take their rates per second, so a limit of 120 messages a minute is passed
        // as 2.
        const bool idle = it->second.messages.Empty(now, PerSecond(config_.limits.addressMessagesPerMinute)) &&
                          it->second.newUsers.Empty(now, config_.limits.selfMadeUsersPerHour / hour) &&
                          it->second.signOns.Empty(now, PerSecond(config_.limits.signOnsPerMinute));
        // Erasing invalidates the iterator, so the step forward is taken here and the loop header
        // has none.
        it = idle ? addresses_.erase(it) : std::next(it);
    }
}

// Works in two passes: it gathers the due names first, since DropUser changes the directory being
// walked, then removes them one by one. The first store failure ends the run, and the names left
// over are found again by a later call.
void MessageRoom::ExpireSelfMadeUsers()
{
    const std::int64_t now = services_.clock();
    const std::int64_t seenBefore = now - std::int64_t{config_.limits.selfMadeUserDays} * day;
    // A user that was never used is held to the shorter measure in hours, a used one to the one in
    // days. With 90 days and 24 hours, an unused name last seen 25 hours ago is due, while a used
    // one stays until more than 90 days have passed.
    const std::int64_t unusedBefore = now - std::int64_t{config_.limits.unusedUserHours} * hour;
    // Asked once on the directory and, on a shared store, again on the freshly read record, so
    // both passes keep to one rule. A session here or at another server, or a single message in
    // the inbox, keeps the user whatever its age.
    const auto isDue = [&](const User& user, std::string_view name) {
        const bool old = user.used ? user.lastSeen < seenBefore : user.lastSeen < unusedBefore;
        return user.selfMade && user.sessions.empty() && services_.store.SessionsElsewhere(name) == 0 &&
               user.inbox == 0 && old;
    };
    std::vector<std::string> due;
    for (const auto& [name, user] : directory_.users()) {
        if (isDue(user, name)) due.push_back(name);
    }
    const bool shared = services_.store.Shared();
    for (const std::string& name : due) {
        // With other servers on the store, the user is read again inside
        // the batch, whose turn holds the store's lock: a log-on or a
        // message at another server a moment ago keeps it.
        bool batched = false;
        if (shared) {
            std::optional<StoredUser> stored;
            batched = services_.store.BeginBatch();
            if (!batched || !services_.store.LoadUser(name, stored)) {
                services_.events.Error("cannot expire user " + Quoted(name) + ": " + services_.store.lastError());
                // A batch that never began must not be ended, so this depends on BeginBatch having
                // succeeded.
                if (batched) services_.store.EndBatch(false);
                if (services_.store.TurnLost()) FailTurn();
                return;
            }
            SyncUser(name, stored ? &*stored : nullptr);
            // Looked up only after SyncUser: the earlier entry may be gone, as the store may no
            // longer have the user.
            const User* user = Find(name);
            if (user == nullptr || !isDue(*user, name)) {
                // Nothing was written in this batch, so it is ended without keeping anything
                // before the next name opens its own.
                services_.store.EndBatch(false);
                continue;
            }
        }
        const auto removal = services_.store.RemoveUser(name, now, {});
        // On a shared store the removal counts only when its batch has also ended well. Until then
        // the user stays in the directory and its quota is not given back.
        if (!removal || (batched && !services_.store.EndBatch(true))) {
            services_.events.Error("cannot expire user " + Quoted(name) + ": " + services_.store.lastError());
            if (services_.store.TurnLost()) FailTurn();
            return;
        }
        Freed(removal->freed);
        DropUser(name, "its user expired");
        services_.events.Info("user " + Quoted(name) + " expired: self-made and unused");
    }
}

// ---------------------------------------------------------------------------
// Admin commands

MessageRoom::AdminResult MessageRoom::SendError(std::string_view to, std::string_view text)
{
    User* user = Find(to);
    if (user == nullptr) return {std::string(noSuchUser), {}};
    // Checked before any frame is sent, so that a text too long for an order is refused as a whole
    // and not shown on this server's sessions alone.
    if (text.size() > services_.store.OrderTextBytes()) {
        return {"Text too long to reach the other servers: at most " +
                    std::to_string(services_.store.OrderTextBytes()) + " bytes", {}};
    }
    const std::string frame = wire::BuildErrorFrame(text);
    for (Participant* session : user->sessions) Send(*session, frame);
    return TellOthers({SessionOrder::Kind::Error, std::string(to), std::string(text)});
}

// Passes on what the caller has already done to the sessions here. Without other servers on the
// store there is nobody to tell, and the empty result means success.
MessageRoom::AdminResult MessageRoom::TellOthers(const SessionOrder& order)
{
    if (!services_.store.Shared()) return {};
    // After what this turn wrote, so that the order is not lost with it.
    if (!CommitNow() || !services_.store.TellOthers(order)) {
        services_.events.Error("cannot tell the other servers to act on the sessions of " + Quoted(order.user) + ": " +
                               services_.store.lastError());
        // The local sessions have had their error or kick by now, so the answer says how far the
        // command got instead of calling it refused.
        return {"Done for the sessions on this server only: the server cannot reach its database", {}};
    }
    return {};
}

MessageRoom::AdminResult MessageRoom::Kick(std::string_view to)
{
    User* user = Find(to);
    if (user == nullptr) return {std::string(noSuchUser), {}};
    // Each leaves on Close, and so takes itself out of the list.
    const std::vector<Participant*> sessions = user->sessions;
    for (Participant* session : sessions) session->Close("kicked by the administrator");
    // Sent even when the user has no session here, since it may be logged on at another server.
    return TellOthers({SessionOrder::Kind::Kick, std::string(to), {}});
}

// Also serves for a name that exists already: a self-made user becomes an admin-made one, which
// takes it out of reach of the expiry.
MessageRoom::AdminResult MessageRoom::AddUser(std::string_view name)
{
    if (!IsCarriableName(name) || BearsAdministratorMark(name)) return {"Invalid user name", {}};
    // Only a new name is refused for the group mark; a user that already bears it can still be
    // made an admin's.
    if (BearsGroupMark(name) && Find(name) == nullptr) {
        return {"Invalid user name: a leading '" + std::string(1, groupMark) + "' marks a group", {}};
    }
    const std::string notWritten = "User not stored: the server cannot write its directory";
    // Remembered before enrolling, since the failure path may take out only a user that this call
    // put in.
    const bool made = Find(name) == nullptr;
    if (made) {
        if (std::string refusal = directory_.Refusal(name, false); !refusal.empty()) return {refusal, {}};
        // Enrolled ahead of the store write, so a failed write has to undo it below.
        directory_.Enroll(std::string(name), false);
    }
    if (!services_.store.AddUser(name, false, services_.clock())) {
        services_.events.Error("cannot store user " + Quoted(name) + ": " + services_.store.lastError());
        if (made) directory_.Disenroll(directory_.users().find(name));
        if (services_.store.TurnLost()) FailTurn();
        return {notWritten, {}};
    }
    User& user = *Find(name);
    directory_.SetSelfMade(user, name, false);
    user.used = true;
    // Answered once durable; a failed commit takes a new user out again.
    if (made) unsavedUsers_.emplace_back(name);
    if (!CommitNow()) return {notWritten, {}};
    return {};
}

// The texts of the user's messages go first, a slice a turn, each slice
// committed and its quota given back; the user goes with the last few.
class MessageRoom::RemovalWork final : public AdminWork {
public:
    // The name is copied, as the work lives on over several turns after the caller's view may have
    // gone.
    RemovalWork(MessageRoom& room, std::string_view name) : room_(room), name_(name) {}

    // Returns true while slices remain and false once result_ is set, for success and failure
    // alike. The user is looked up anew each time, because it may have gone between two turns.
    bool Step() override
    {
        Services& services = room_.services_;
        User* user = room_.Find(name_);
        if (user == nullptr) {
            result_ = {std::string(noSuchUser), {}};
            return false;
        }
        const std::int64_t now = services.clock();
        if (!emptied_) {
            const auto slice = services.store.EmptyInbox(name_, now, purgeBatch, cursor_);
            // CommitNow runs only after a successful slice. Quota and counters change after both,
            // so a failed slice leaves them as they were.
            if (!slice || !room_.CommitNow()) return Failed();
            room_.Freed(slice->freed);
            // The pointer from before the commit is not relied on. If the user has gone, the
            // nested Step finds no user, sets the result and returns at once.
            user = room_.Find(name_);
            if (user == nullptr) return Step();
            // The count is unsigned, so the subtraction is capped: an inbox of 3 with 5 messages
            // emptied becomes 0 and does not wrap round.
            user->inbox -= std::min<std::size_t>(user->inbox, static_cast<std::size_t>(slice->messages));
            messages_ += slice->messages;
            if (slice->looked == purgeBatch) return true;
            emptied_ = true;
        }
        const auto removal = services.store.RemoveUser(name_, now, cursor_);
        if (!removal || !room_.CommitNow()) return Failed();
        messages_ += removal->messages;
        room_.Freed(removal->freed);
        // Dropped from memory only after the commit, so that a failed removal leaves the user in
        // place for another try.
        room_.DropUser(name_, "its user was removed by the administrator");
        services.events.Info("user " + Quoted(name_) + " removed by the administrator with its " +
                             std::to_string(messages_) + " messages");
        std::string report =
            "removed " + Quoted(name_) + " and the " + std::to_string(messages_) + " messages stored for it";
        const std::vector<std::string>& configured = room_.config_.users;
        if (std::find(configured.begin(), configured.end(), name_) != configured.end()) {
            report += "; it is in the config's user list and comes back at the next start";
        }
        result_ = {{}, report};
        return false;
    }

private:
    // Ends the work with a refusal. Slices committed earlier stay deleted, and messages_ grows
    // only after a commit, so the number told leaves out the slice that failed.
    bool Failed()
    {
        Services& services = room_.services_;
        services.events.Error("cannot remove user " + Quoted(name_) + ": " + services.store.lastError());
        if (services.store.TurnLost()) room_.FailTurn();
        std::string refusal = "User not removed: the server cannot write its directory";
        if (messages_ > 0) refusal += " (" + std::to_string(messages_) + " of its messages were deleted)";
        result_ = {refusal, {}};
        return false;
    }

    MessageRoom& room_;
    std::string name_;
    MessageStore::Cursor cursor_;
    std::int64_t messages_ = 0;
    bool emptied_ = false;
};

// Touches nothing yet: even an unknown name is reported by the first Step.
std::unique_ptr<AdminWork> MessageRoom::StartRemoveUser(std::string_view name)
{
    return std::make_unique<RemovalWork>(*this, name);
}

MessageRoom::AdminResult MessageRoom::UserReport() const
{
    // Read afresh: another server sharing the store may have bound a name.
    // Only a server with sign-on on shows how its users sign on.
    const bool showSignOn = config_.signOn.mode != SignOnMode::None;
    // Without sign-on the optional holds an empty map rather than nothing, so the check below
    // fails only on a real read error.
    const auto signOns = showSignOn ? services_.store.LoadSignOns()
                                : std::optional<std::map<std::string, SignOnRecord, std::less<>>>(std::in_place);
    if (!signOns) return {"Not read: the server cannot read its user directory", {}};
    std::string report;
    for (const auto& [name, user] : directory_.users()) {
        if (!report.empty()) report.push_back('\n');
        const auto signOn = signOns->find(name);
        const char* how = "not-bound";
        // Kerberos is recognised by its mechanism alone. Any other record needs a current or an
        // issued value to count as first-use; with both empty the user is shown as not-bound.
        if (signOn != signOns->end() && signOn->second.mechanism == "kerberos") {
            how = "kerberos";
        } else if (signOn != signOns->end() && (!signOn->second.current.empty() || !signOn->second.issued.empty())) {
            how = "first-use";
        }
        // Its sessions here and at the other servers sharing the store.
        const std::size_t sessions = user.sessions.size() + services_.store.SessionsElsewhere(name);
        // One line per user with tabs between the fields, such as name, sessions=2, inbox=5,
        // self-made, and the sign-on field last when it is shown.
        report += name + "\tsessions=" + std::to_string(sessions) + "\tinbox=" +
                  std::to_string(user.inbox) + (user.selfMade ? "\tself-made" : "\tadmin-made") +
                  (showSignOn ? std::string("\tsign-on=") + how : std::string());
    }
    return {{}, report};
}

// Messages deleted more recently than the purge age lose their texts only:
// their ids stay taken until then, so none is given again early. A slice a
// turn, as the schedule purges; then the unused self-made users.
class MessageRoom::PurgeWork final : public AdminWork {
public:
    PurgeWork(MessageRoom& room, int deletedDaysAgo) : room_(room)
    {
        const std::int64_t now = room.services_.clock();
        emptyBefore_ = now - std::int64_t{deletedDaysAgo} * day;
        // Removal never comes earlier than the purge age. With purgeDays at 30, asking for 7
        // empties texts deleted over 7 days ago and removes messages past 30; asking for 60 sets
        // both cutoffs at 60. Both are fixed here, so every slice uses the same ones.
        removeBefore_ = now - std::int64_t{std::max(deletedDaysAgo, room.config_.limits.purgeDays)} * day;
    }

    bool Step() override
    {
        Services& services = room_.services_;
        const auto purged = services.store.Purge(removeBefore_, emptyBefore_, purgeBatch, cursor_);
        if (!purged || !room_.CommitNow()) {
            services.events.Error("cannot purge deleted messages: " + services.store.lastError());
            if (services.store.TurnLost()) room_.FailTurn();
            std::string refusal = "Not purged: the server cannot write its database";
            // The totals hold earlier, committed slices only, as they are raised after the commit
            // below.
            if (removed_ + emptied_ > 0) refusal += " (" + Done() + " before)";
            result_ = {refusal, {}};
            return false;
        }
        room_.Freed(purged->freed);
        removed_ += purged->messages;
        emptied_ += purged->emptied;
        if (purged->looked == purgeBatch) return true;
        // Expiry returns no count, so the report takes it from how much the directory shrinks.
        const std::size_t usersBefore = room_.directory_.size();
        room_.ExpireSelfMadeUsers();
        room_.CommitNow();
        result_ = {{}, Done() + ", " + std::to_string(usersBefore - room_.directory_.size()) +
                           " unused self-made users"};
        return false;
    }

private:
    std::string Done() const
    {
        std::string done = "purged " + std::to_string(removed_) + " deleted messages";
        if (emptied_ > 0) {
            done += ", emptied the texts of " + std::to_string(emptied_) + " deleted less than " +
                    std::to_string(room_.config_.limits.purgeDays) + " days ago (their ids stay taken until then)";
        }
        return done;
    }

    MessageRoom& room_;
    std::int64_t emptyBefore_ = 0;
    std::int64_t removeBefore_ = 0;
    MessageStore::Cursor cursor_;
    std::int64_t removed_ = 0;
    std::int64_t emptied_ = 0;
};

std::unique_ptr<AdminWork> MessageRoom::StartPurge(int deletedDaysAgo)
{
    return std::make_unique<PurgeWork>(*this, deletedDaysAgo);
}

namespace {

// Runs all slices in one go, within the caller's turn; each still commits on its own. The Start
// functions are for a caller that spreads the steps over turns.
AdminResult Finish(AdminWork& work)
{
    while (work.Step()) {
    }
    return work.result();
}

}  // namespace

// The temporary work object lives until the end of this statement, and its result is returned by
// value.
MessageRoom::AdminResult MessageRoom::RemoveUser(std::string_view name) { return Finish(*StartRemoveUser(name)); }

MessageRoom::AdminResult MessageRoom::Purge(int deletedDaysAgo) { return Finish(*StartPurge(deletedDaysAgo)); }

}  // namespace memotak

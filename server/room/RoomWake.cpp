// Delivery from a store that other servers share: each session is sent
// what was stored for its user after the last message it was sent, read
// from the store in slices as its socket drains, as a replay after CONNECT
// is. The orders of storing rise in the order of the commits, over all the
// servers, so reading on from the last one skips nothing.
#include <memory>
#include <optional>
#include <vector>

#include "MessageRoom.h"

namespace memotak {

void MessageRoom::Wake(std::string_view recipient)
{
    // Sending never closes a session at once, but the list is walked by
    // weak pointers all the same: nothing here may outlive its session.
    std::vector<std::weak_ptr<Participant>> due;
    if (recipient.empty()) {
        for (const auto& [participant, session] : sessions_) {
            if (!session.user.empty()) due.push_back(session.participant);
        }
    } else if (const User* user = Find(recipient)) {
        for (Participant* participant : user->sessions) {
            if (const Session* session = SessionOf(*participant)) due.push_back(session->participant);
        }
    }
    for (const std::weak_ptr<Participant>& each : due) CatchUp(each);
}

void MessageRoom::StoredElsewhere(std::string_view recipient)
{
    if (recipient.empty()) {
        for (auto& [name, user] : directory_.users()) user.inboxUnsure = true;
    } else if (User* user = Find(recipient)) {
        user->inboxUnsure = true;
    }
    Wake(recipient);
}

bool MessageRoom::RecountInbox(std::string_view name, User& user)
{
    std::optional<StoredUser> stored;
    if (!services_.store.LoadUser(name, stored)) return false;
    // Read on the store's connection: what the open turn stored for it is
    // counted too, as it is in `inbox`.
    if (stored) user.inbox = stored->inbox;
    user.inboxUnsure = false;
    user.inboxCountedAt = services_.clock();
    return true;
}

void MessageRoom::CatchUp(const std::weak_ptr<Participant>& each)
{
    const std::shared_ptr<Participant> participant = each.lock();
    if (!participant) return;
    Session* session = SessionOf(*participant);
    // A session still replaying reaches the new messages itself.
    if (session == nullptr || session->user.empty() || session->replaying) return;
    session->replaying = true;
    session->catchingUp = true;
    ContinueReplay(*participant);
}

}  // namespace memotak

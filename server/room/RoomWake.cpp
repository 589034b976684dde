// Delivery from a store that other servers share: each session is sent
// what was stored for its user after the last message it was sent, read
// from the store in slices as its socket drains, as a replay after CONNECT
// is. The orders of storing rise in the order of the commits, over all the
// servers, so reading on from the last one skips nothing.
#include <memory>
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

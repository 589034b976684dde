// The room on its own, with an in-memory store: what is delivered when, and
// what a failed write does, without sockets or timing.
#include "RoomFixture.h"

namespace {

using namespace room_fixture;

TEST_F(RoomTest, NothingIsDeliveredBeforeTheTurnIsCommitted)
{
    Open();
    for (const char* text : {"one", "two", "three"}) Send(text);
    EXPECT_TRUE(alice_->frames.empty()) << "stored, not yet durable";
    EXPECT_GE(turnEndRequests_, 1);
    // A log-on in the same turn does not see them either.
    auto laptop = LogOn("alice");
    EXPECT_TRUE(laptop->frames.empty());

    room_->EndTurn();
    ASSERT_EQ(alice_->frames.size(), 3u);
    EXPECT_EQ(wire::ParseServerFrame(alice_->frames[2].substr(0, alice_->frames[2].size() - 1)).text, "three");
    EXPECT_EQ(laptop->frames.size(), 3u) << "the new session, live once its replay was done";
    EXPECT_EQ(stats_.messagesStored, 3u);
}

TEST_F(RoomTest, FullStoreRefusesTheMessageAndKeepsTheOthers)
{
    Open(64 * 1024);
    int refusedAt = -1;
    for (int i = 0; i < 100 && refusedAt < 0; ++i) {
        Send(std::string(3000, 'x'));
        if (!bob_->frames.empty()) refusedAt = i;
        room_->EndTurn();
    }
    ASSERT_GE(refusedAt, 1) << "the store filled up";
    EXPECT_EQ(wire::ParseServerFrame(bob_->frames[0].substr(0, bob_->frames[0].size() - 1)).errorText,
              "Message not stored: the server cannot write it");
    EXPECT_EQ(alice_->frames.size(), static_cast<std::size_t>(refusedAt)) << "exactly the stored ones";
    // And the room goes on: a user list is still answered.
    room_->HandleFrame(*bob_, Frame(wire::RequestKind::UserList, "bob"));
    EXPECT_EQ(bob_->frames.back().substr(1, 7), "USRLIST");
}

}  // namespace

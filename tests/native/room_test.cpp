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

// A stand-in that keeps back what it is given while held, as a TCP session does.
class HoldingRecorder : public Recorder {
public:
    using Recorder::Recorder;
    void Deliver(std::string frame) override { (holding ? heldBack : frames).push_back(std::move(frame)); }
    void Hold() override { holding = true; }
    void Release() override
    {
        holding = false;
        frames.insert(frames.end(), heldBack.begin(), heldBack.end());
        heldBack.clear();
    }

    bool holding = false;
    std::vector<std::string> heldBack;
};

TEST_F(RoomTest, AnAnswerWaitsForTheCommitOfWhatItsClientSentBefore)
{
    Open();
    auto carol = std::make_shared<HoldingRecorder>(*room_);
    room_->Enter(carol, "127.0.0.1");
    room_->HandleFrame(*carol, Frame(wire::RequestKind::Connect, "carol"));
    room_->EndTurn();
    carol->frames.clear();

    // Nothing waiting to be durable: answered at once.
    room_->HandleFrame(*carol, Frame(wire::RequestKind::UserList, "carol"));
    EXPECT_EQ(carol->frames.size(), 1u);
    EXPECT_FALSE(carol->holding);
    carol->frames.clear();

    // A message, then the user list, in one turn: the list waits for the
    // message's commit, so that a kill after the answer loses nothing.
    Say(*carol, "carol", "alice", "before the list");
    room_->HandleFrame(*carol, Frame(wire::RequestKind::UserList, "carol"));
    EXPECT_TRUE(carol->frames.empty()) << "the answer left ahead of the commit";
    EXPECT_EQ(carol->heldBack.size(), 1u);
    room_->EndTurn();
    ASSERT_EQ(carol->frames.size(), 1u);
    EXPECT_EQ(carol->frames[0].substr(1, 7), "USRLIST");
    EXPECT_FALSE(carol->holding);
    EXPECT_EQ(alice_->Ids().size(), 1u);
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

TEST_F(RoomTest, GroupMessageThatTheFullStoreCannotHoldForEveryMemberReachesNone)
{
    // Copies of a few pages each: the store fills in the middle of a fan-out.
    config_.users = {"carol", "dave", "erin"};
    config_.groups = {{"all", {"alice", "carol", "dave", "erin"}}};
    Open(96 * 1024);
    std::vector<std::shared_ptr<Recorder>> members = {alice_, LogOn("carol"), LogOn("dave"), LogOn("erin")};
    room_->EndTurn();
    for (const auto& member : members) member->frames.clear();
    bob_->frames.clear();
    std::string refusal;
    for (int i = 0; i < 100 && refusal.empty(); ++i) {
        Say(*bob_, "bob", "@all", std::string(3000 + 97 * i, 'x'));
        room_->EndTurn();
        refusal = bob_->LastError();
        for (const auto& member : members) {
            ASSERT_EQ(member->Ids().size(), alice_->Ids().size()) << "after " << i << ": every member or none";
        }
    }
    EXPECT_EQ(refusal, "Message not stored: the server cannot write it");
    EXPECT_GE(alice_->Ids().size(), 1u) << "the store filled up after a few";
    // What was taken back holds nothing: a small message still reaches all.
    Say(*bob_, "bob", "@all", "short");
    room_->EndTurn();
    for (const auto& member : members) EXPECT_EQ(member->Ids().size(), alice_->Ids().size());
    // And the store holds what was delivered, no half of the refused one.
    for (const char* name : {"alice", "carol", "dave", "erin"}) {
        EXPECT_EQ(LogOn(name)->Ids().size(), alice_->Ids().size()) << name << "'s inbox at the next log-on";
    }
}

}  // namespace

// The room on its own, with an in-memory store: what is delivered when, and
// what a failed write does, without sockets or timing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MessageRoom.h"
#include "MessageStore.h"
#include "Protocol.h"

namespace {

using namespace memotak;

class Recorder : public Participant {
public:
    explicit Recorder(MessageRoom& room) : room_(room) {}
    void Deliver(std::string frame) override { frames.push_back(std::move(frame)); }
    void Close(std::string_view) override
    {
        closed = true;
        room_.Leave(*this);
    }
    std::size_t HeldBytes() const override { return 0; }

    std::vector<std::string> frames;
    bool closed = false;

private:
    MessageRoom& room_;
};

std::string Frame(wire::RequestKind kind, const std::string& user, const std::string& first = {},
                  const std::string& second = {})
{
    std::string frame = wire::BuildRequest(kind, user, "PC", first, second);
    frame.pop_back();  // the room gets what came before the ETX
    return frame;
}

class RoomTest : public testing::Test {
protected:
    void Open(std::uint64_t maxBytes = 0)
    {
        ASSERT_EQ(store_.Open(":memory:", maxBytes).status, MessageStore::OpenStatus::Ready);
        config_.users = {"alice", "bob"};
        room_ = std::make_unique<MessageRoom>(
            config_, MessageRoom::Services{store_, events_, frames_, stats_, [this] { ++turnEndRequests_; },
                                           [] { return std::time_t{1700000000}; }});
        room_->Load();
        alice_ = LogOn("alice");
        bob_ = LogOn("bob");
        room_->EndTurn();
    }
    std::shared_ptr<Recorder> LogOn(const std::string& user, const std::string& address = "127.0.0.1")
    {
        auto session = std::make_shared<Recorder>(*room_);
        room_->Enter(session, address);
        room_->HandleFrame(*session, Frame(wire::RequestKind::Connect, user));
        return session;
    }
    void Send(const std::string& text) { room_->HandleFrame(*bob_, Frame(wire::RequestKind::Message, "bob", "alice", text)); }

    ServerConfig config_;
    MessageStore store_;
    EventLog events_{false, nullptr};
    FrameLog frames_;
    ServerStats stats_;
    int turnEndRequests_ = 0;
    std::unique_ptr<MessageRoom> room_;
    std::shared_ptr<Recorder> alice_, bob_;
};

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

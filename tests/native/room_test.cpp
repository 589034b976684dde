// The room on its own, with an in-memory store: what is delivered when, and
// what a failed write does, without sockets or timing.
#include <sqlite3.h>

#include "RoomFixture.h"
#include "StoreDecorator.h"

namespace {

using namespace room_fixture;

// The store's connection, taken as SQLite opens it, for a failure planted
// where no full disk or cap could put one.
sqlite3* lastOpened = nullptr;
int Capture(sqlite3* db, char** /*error*/, const sqlite3_api_routines* /*api*/)
{
    lastOpened = db;
    return SQLITE_OK;
}

// Makes one statement of the store fail, the first time it runs, as an
// interrupted one does.
class FailOnce {
public:
    FailOnce(sqlite3* db, std::string sql) : db_(db), sql_(std::move(sql))
    {
        sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &FailOnce::OnStatement, this);
        sqlite3_progress_handler(db_, 1, &FailOnce::OnStep, this);
    }
    ~FailOnce()
    {
        sqlite3_progress_handler(db_, 0, nullptr, nullptr);
        sqlite3_trace_v2(db_, 0, nullptr, nullptr);
    }
    bool failed() const { return failed_; }

private:
    static int OnStatement(unsigned /*type*/, void* self, void* statement, void* /*sql*/)
    {
        auto& fail = *static_cast<FailOnce*>(self);
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        fail.running_ = !fail.failed_ && sql != nullptr && fail.sql_ == sql;
        return 0;
    }
    static int OnStep(void* self)
    {
        auto& fail = *static_cast<FailOnce*>(self);
        if (!fail.running_) return 0;
        fail.running_ = false;
        fail.failed_ = true;
        return 1;
    }

    sqlite3* db_;
    std::string sql_;
    bool running_ = false;
    bool failed_ = false;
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

TEST_F(RoomTest, GroupMessageWhoseBatchCannotBeEndedReachesNone)
{
    config_.users = {"carol", "dave"};
    config_.groups = {{"all", {"alice", "carol", "dave"}}};
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Capture));
    Open();
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Capture));
    ASSERT_NE(lastOpened, nullptr);
    std::vector<std::shared_ptr<Recorder>> members = {alice_, LogOn("carol"), LogOn("dave")};
    room_->EndTurn();
    {
        // The fan-out's copies are written; keeping them fails.
        const FailOnce release(lastOpened, "RELEASE batch");
        Say(*bob_, "bob", "@all", "lost at the end of the batch");
        room_->EndTurn();
        ASSERT_TRUE(release.failed()) << "the batch was ended";
    }
    EXPECT_EQ(bob_->LastError(), "Message not stored: the server cannot write it");
    for (const auto& member : members) EXPECT_TRUE(member->Ids().empty()) << "told not stored, so sent to none";
    Say(*bob_, "bob", "@all", "after");
    room_->EndTurn();
    for (const char* name : {"alice", "carol", "dave"}) {
        EXPECT_EQ(LogOn(name)->Ids().size(), 1u) << name << "'s inbox at the next log-on: the later one alone";
    }
}

// A store whose ids run out after a number of messages, as one whose whole
// 32-bit range is taken would.
class IdsRunOutAfter : public store_decorator::StoreDecorator {
public:
    explicit IdsRunOutAfter(int left) : StoreDecorator(std::make_unique<SqliteStore>()), left_(left) {}
    AddStatus AddMessage(std::string_view recipient, StoredMessage& message) override
    {
        if (left_ == 0) return AddStatus::IdsSpent;
        --left_;
        return StoreDecorator::AddMessage(recipient, message);
    }

private:
    int left_;
};

TEST_F(RoomTest, GroupMessageWhoseIdsRunOutHalfWayReachesNone)
{
    config_.users = {"carol", "dave"};
    config_.groups = {{"all", {"alice", "carol", "dave"}}};
    // Two copies of the three get their ids; the third finds none left.
    store_ = std::make_unique<IdsRunOutAfter>(2);
    Open();
    std::vector<std::shared_ptr<Recorder>> members = {alice_, LogOn("carol"), LogOn("dave")};
    room_->EndTurn();
    Say(*bob_, "bob", "@all", "no ids for the last member");
    room_->EndTurn();
    EXPECT_EQ(bob_->LastError(), "No message ids left on the server");
    for (const auto& member : members) EXPECT_TRUE(member->Ids().empty()) << "told not stored, so sent to none";
    for (const char* name : {"alice", "carol", "dave"}) {
        EXPECT_TRUE(LogOn(name)->Ids().empty()) << name << "'s inbox at the next log-on";
    }
}

}  // namespace

// The sign-on exchange in the room on its own: what a first-use DONE waits
// for, and what a store that cannot write makes of a sign-on.
#include <gtest/gtest.h>

#include "Base64.h"
#include "RoomFixture.h"
#include "SignOn.h"
#include "StoreDecorator.h"

namespace {

using namespace room_fixture;

std::string Body(const std::string& frame) { return frame.substr(0, frame.size() - 1); }

// Notes, for each DONE it is sent, whether the store still had writes of the
// turn that were not yet committed.
class DoneWatcher : public Recorder {
public:
    DoneWatcher(MessageRoom& room, MessageStore& store) : Recorder(room), store_(store) {}
    void Deliver(std::string frame) override
    {
        const auto signOn = wire::ParseSignOnFrame(Body(frame));
        if (signOn && signOn->step == wire::SignOnStep::Done) doneBeforeCommit.push_back(store_.InTurn());
        Recorder::Deliver(std::move(frame));
    }
    std::vector<bool> doneBeforeCommit;

private:
    MessageStore& store_;
};

// A store whose sign-on writes fail, as a full disk's would.
class SignOnsNotWritten : public store_decorator::StoreDecorator {
public:
    SignOnsNotWritten() : StoreDecorator(std::make_unique<SqliteStore>()) {}
    bool SaveSignOn(std::string_view, const SignOnRecord&) override
    {
        error_ = "disk full";
        return false;
    }
    const std::string& lastError() const override { return error_; }

private:
    std::string error_;
};

class SignOnRoomTest : public RoomTest {
protected:
    std::shared_ptr<DoneWatcher> SignOn(const std::string& name, const std::string& secret)
    {
        auto session = std::make_shared<DoneWatcher>(*room_, *store_);
        room_->Enter(session, "127.0.0.1");
        for (const std::string& frame : {wire::BuildSignOnFrame(wire::SignOnStep::Hello, "kerberos first-use"),
                                         wire::BuildSignOnFrame(wire::SignOnStep::FirstUse, name, secret)}) {
            room_->HandleFrame(*session, Body(frame));
        }
        return session;
    }
};

TEST_F(SignOnRoomTest, AFirstUseDoneLeavesOnlyOnceItsSecretIsDurable)
{
    Open();
    // alice and bob logged on before; the room reads its config as it goes.
    config_.signOn.mode = SignOnMode::FirstUse;
    // In a turn that holds another client's write, not yet committed.
    Send("pending");
    ASSERT_TRUE(store_->InTurn());
    const auto first = SignOn("carol", "");
    ASSERT_EQ(first->doneBeforeCommit, std::vector<bool>{false});
    const auto secret = wire::ParseSignOnFrame(Body(first->frames.back()))->second;
    const auto again = SignOn("carol", std::string(secret));
    EXPECT_EQ(again->doneBeforeCommit, std::vector<bool>{false});
}

TEST_F(SignOnRoomTest, ASignOnTheStoreCannotWriteIsRefusedWithoutADone)
{
    store_ = std::make_unique<SignOnsNotWritten>();
    Open();
    config_.signOn.mode = SignOnMode::FirstUse;
    const auto session = SignOn("carol", "");
    EXPECT_TRUE(session->doneBeforeCommit.empty()) << "no secret the server does not hold";
    EXPECT_EQ(session->LastError(), "Not logged on: the server cannot write its user directory");
    EXPECT_TRUE(session->closed);
}

}  // namespace

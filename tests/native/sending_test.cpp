// What one sender may store: the sustained rates per user and per address,
// and the quota that bounds what a MESSAGE and DELMESS loop leaves behind
// until the purge.
#include "RoomFixture.h"

namespace {

using namespace room_fixture;

struct Rates {
    const char* name;
    double userPerMinute;
    double addressPerMinute;
    const char* refusal;
};

class RateTest : public RoomTest, public testing::WithParamInterface<Rates> {};

TEST_P(RateTest, SenderBeyondTheRateIsToldWhy)
{
    const Rates& rates = GetParam();
    config_.limits.userMessagesPerMinute = rates.userPerMinute;
    config_.limits.addressMessagesPerMinute = rates.addressPerMinute;
    config_.users = {"carol", "dave"};
    Open();
    // bob and carol share a computer, dave has his own.
    const auto carol = LogOn("carol");
    const auto dave = LogOn("dave", "10.0.0.2");
    int stored = 0;
    for (int i = 0; i < 20 && alice_->frames.size() == static_cast<std::size_t>(stored); ++i) {
        Say(i % 2 == 0 ? *bob_ : *carol, i % 2 == 0 ? "bob" : "carol", "alice", "hi");
        room_->EndTurn();
        if (alice_->frames.size() > static_cast<std::size_t>(stored)) ++stored;
    }
    EXPECT_EQ(stored, 6) << "the rate's burst, and not one more";
    const Recorder& refused = stored % 2 == 0 ? *bob_ : *carol;
    EXPECT_EQ(refused.LastError(), rates.refusal);
    Say(*dave, "dave", "alice", "from elsewhere");
    room_->EndTurn();
    EXPECT_EQ(dave->LastError(), "");
    EXPECT_EQ(alice_->frames.size(), 7u);
    now_ += 60;
    Say(*bob_, "bob", "alice", "a minute later");
    room_->EndTurn();
    EXPECT_EQ(alice_->frames.size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, RateTest,
    testing::Values(Rates{"PerUser", 3, 0, "Message not stored: too many messages, wait a minute"},
                    Rates{"PerAddress", 0, 6, "Message not stored: too many messages from this computer, wait a minute"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoomTest, MessageAndDeleteLoopStopsAtTheQuotaUntilThePurge)
{
    const std::string text(1000, 'x');
    config_.limits.userStoreBytes = 20 * MessageStore::HeldBytes(text);
    config_.limits.userMessagesPerMinute = 0;
    config_.limits.addressMessagesPerMinute = 0;
    Open();
    // The loop a client can run: a message to itself, deleted at once.
    const auto loop = [&] {
        int stored = 0;
        for (int i = 0; i < 100; ++i) {
            const std::size_t before = bob_->frames.size();
            Say(*bob_, "bob", "bob", text);
            room_->EndTurn();
            const std::vector<std::int32_t> ids = bob_->Ids();
            if (bob_->frames.size() == before || !bob_->LastError().empty()) break;
            Delete(*bob_, "bob", ids.back());
            room_->EndTurn();
            ++stored;
        }
        return stored;
    };
    EXPECT_EQ(loop(), 20);
    EXPECT_EQ(bob_->LastError(), "Message not stored: your messages fill your share of the server");
    Send("to alice");
    room_->EndTurn();
    EXPECT_TRUE(alice_->frames.empty()) << "the quota is the sender's, whoever the recipient";

    // The administrator's purge before the purge age drops the texts, not
    // the rows: room for what the texts held, and the ids stay taken.
    EXPECT_EQ(room_->Purge(0).report, "purged 0 deleted messages, emptied the texts of 20 deleted less than 7 days "
                                      "ago (their ids stay taken until then), 0 unused self-made users");
    const std::uint64_t rows = 20 * MessageStore::HeldBytes("");
    EXPECT_EQ(loop(), static_cast<int>((config_.limits.userStoreBytes - rows) / MessageStore::HeldBytes(text)));

    now_ += config_.limits.purgeDays * 24 * 60 * 60 - 1;
    room_->Sweep();
    EXPECT_EQ(loop(), 0) << "deleted messages count until they are purged";
    now_ += 2;
    room_->Sweep();
    EXPECT_EQ(loop(), 20) << "purged on the schedule, the quota is free again";
}

// An admin command over many messages works a slice a turn: the clients are
// served between slices, and the answer says what was done.
TEST_F(RoomTest, APurgeAndARemovalOfManyMessagesWorkInSlicesAndSayWhatTheyDid)
{
    constexpr int many = 12001;  // more than two slices
    config_.limits.inboxMessages = 2 * many;
    config_.limits.userStoreBytes = 0;
    ASSERT_NO_FATAL_FAILURE(Open());
    const MessageRoom::Answer ignored = [](const MessageRoom::Outcome&) {};
    const auto post = [&] {
        for (int i = 0; i < many; ++i) {
            room_->Post("bob", "alice", "note " + std::to_string(i), ignored);
            if (i % 1000 == 999) room_->EndTurn();
        }
        room_->EndTurn();
    };
    post();
    for (const std::int32_t id : alice_->Ids()) Delete(*alice_, "alice", id);
    room_->EndTurn();
    alice_->frames.clear();

    // Served between the slices: bob's message reaches alice before the purge is done.
    const auto work = [&](AdminWork& work) {
        int slices = 1;
        for (; work.Step(); ++slices) {
            Say(*bob_, "bob", "alice", "between " + std::to_string(slices));
            room_->EndTurn();
            EXPECT_EQ(alice_->Ids().size(), static_cast<std::size_t>(slices)) << "not served between slices";
        }
        return slices;
    };
    EXPECT_GT(work(*room_->StartPurge(0)), 2);
    const int between = static_cast<int>(alice_->Ids().size());
    EXPECT_EQ(room_->UserReport().report,
              "alice\tsessions=1\tinbox=" + std::to_string(between) + "\tadmin-made\nbob\tsessions=1\tinbox=0\tadmin-made");
    alice_->frames.clear();

    post();
    alice_->frames.clear();
    const auto removal = room_->StartRemoveUser("alice");
    const int slices = work(*removal);
    EXPECT_GT(slices, 2);
    EXPECT_EQ(removal->result().report, "removed 'alice' and the " + std::to_string(between + many + slices - 1) +
                                             " messages stored for it; it is in the config's user list and comes "
                                             "back at the next start");
    EXPECT_TRUE(alice_->closed);
    EXPECT_EQ(room_->UserReport().report, "bob\tsessions=1\tinbox=0\tadmin-made");
}

}  // namespace

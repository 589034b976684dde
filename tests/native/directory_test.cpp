// The user directory on its own: names that look alike, the rate of new
// users per address, the expiry of unused ones, and the bounds that keep the
// user list within the client's frame with room for the administrator's users.
#include "RoomFixture.h"

namespace {

using namespace room_fixture;

// The people in a user list; the groups stand before them.
std::vector<std::string> Names(const std::string& userListFrame)
{
    std::string_view source(userListFrame);
    source.remove_suffix(1);  // the ETX
    std::string_view line;
    wire::PopLine(source, line);  // USRLIST
    std::vector<std::string> names;
    while (wire::PopLine(source, line)) {
        // A line is a number padded to five columns, then the name: "0    alice" gives alice.
        // Group lines have '@' in the sixth column.
        if (line.substr(5, 1) != "@") names.emplace_back(line.substr(5));
    }
    return names;
}

TEST_F(RoomTest, LookAlikeNamesAreRefusedAtSelfRegistration)
{
    Open();
    // The session is not kept; what the cases below need is that the user jsmith exists.
    LogOn("jsmith");
    const struct {
        const char* name;
        const char* refusal;
    } cases[] = {
        {"jsmith ", "Invalid user name"},  {" jsmith", "Invalid user name"},
        {"jsmith\t", "Invalid user name"}, {"js\x01mith", "Invalid user name"},
        {"jsmith\xA0", "Invalid user name"}, {"JSMITH", "User name too like an existing user's"},
        {"JSmith", "User name too like an existing user's"}, {"Alice", "User name too like an existing user's"},
        // Bytes the client's code page shows as nothing, inside or at
        // either end, and before the group mark.
        {"jsmith\xAD", "Invalid user name"}, {"js\xADmith", "Invalid user name"},
        {"\xADjsmith", "Invalid user name"}, {"js\x81mith", "Invalid user name"},
        {"js\x8Dmith", "Invalid user name"}, {"js\x8Fmith", "Invalid user name"},
        {"js\x90mith", "Invalid user name"}, {"jsmith\x9D", "Invalid user name"},
        {"\xAD@sales", "Invalid user name"}, {"\x9D@everyone", "Invalid user name"},
    };
    for (const auto& c : cases) {
        const auto session = LogOn(c.name);
        EXPECT_EQ(session->LastError(), c.refusal) << c.name;
    }
    EXPECT_EQ(LogOn("j smith")->LastError(), "") << "a blank inside the name is the user's choice";
    // Clashes with the "j smith" made just above, so these two log-ons must keep their order.
    EXPECT_EQ(LogOn("j\xA0smith")->LastError(), "User name too like an existing user's")
        << "a no-break space shows as the blank";
    EXPECT_EQ(LogOn("jsmith")->LastError(), "") << "the user itself";
    // Letters of the code page, high bytes as they are, stay names: René, Šimon.
    EXPECT_EQ(LogOn("Ren\xE9")->LastError(), "");
    EXPECT_EQ(LogOn("\x8Aimon")->LastError(), "");
    // Six names and no more: none of the refused log-ons left a user behind. The order is by byte
    // value, so R (0x52) comes before a (0x61), and 0x8A last.
    EXPECT_EQ(Names(UserList(*alice_)),
              (std::vector<std::string>{"Ren\xE9", "alice", "bob", "j smith", "jsmith", "\x8Aimon"}));
}

TEST_F(RoomTest, AllowRuleHoldsForEveryCaseOfTheName)
{
    config_.users = {"carol"};
    config_.addressRules = {{"carol", {"10.0.0.9"}}};
    Open();
    // The other spellings get the address refusal too, not the one for a look-alike: the address
    // rule decides first.
    for (const char* name : {"carol", "CAROL", "Carol"}) {
        EXPECT_EQ(LogOn(name, "127.0.0.1")->LastError(), "Not allowed from this address") << name;
    }
    EXPECT_EQ(LogOn("carol", "10.0.0.9")->LastError(), "");
    EXPECT_EQ(Names(UserList(*alice_)), (std::vector<std::string>{"alice", "bob", "carol"}));
}

TEST_F(RoomTest, NewUsersAreLimitedPerAddress)
{
    config_.limits.selfMadeUsersPerHour = 3;
    Open();
    for (const char* name : {"u1", "u2", "u3"}) EXPECT_EQ(LogOn(name, "10.0.0.1")->LastError(), "") << name;
    EXPECT_EQ(LogOn("u4", "10.0.0.1")->LastError(), "Too many new users from this address: try again later");
    EXPECT_EQ(LogOn("u1", "10.0.0.1")->LastError(), "") << "a user that exists is not new";
    EXPECT_EQ(LogOn("u5", "10.0.0.2")->LastError(), "") << "another address has its own";
    now_ += 20 * 60;  // a third of an hour: room for one more
    EXPECT_EQ(LogOn("u4", "10.0.0.1")->LastError(), "");
    // The 20 minutes gave back one place of three an hour, and u4 has just taken it.
    EXPECT_EQ(LogOn("u6", "10.0.0.1")->LastError(), "Too many new users from this address: try again later");
}

// Each user takes a different path: idle does nothing, writer sends, reader gets a message and
// deletes it, present does nothing but stays logged on. The clock is moved by hand, and Sweep()
// does the expiring.
TEST_F(RoomTest, SelfMadeUsersThatWereNeverUsedExpireWithinADay)
{
    Open();
    for (const char* name : {"idle", "writer", "reader"}) LogOn(name)->Close("");
    const auto present = LogOn("present");
    const auto writer = LogOn("writer");
    Say(*writer, "writer", "alice", "hello");
    Say(*bob_, "bob", "reader", "for the reader");
    room_->EndTurn();
    writer->Close("");
    const auto reader = LogOn("reader");
    room_->EndTurn();
    ASSERT_EQ(reader->Ids().size(), 1u);
    Delete(*reader, "reader", reader->Ids()[0]);
    room_->EndTurn();
    reader->Close("");

    now_ += 21 * 60 * 60;
    room_->Sweep();
    room_->EndTurn();
    EXPECT_EQ(Names(UserList(*alice_)), (std::vector<std::string>{"alice", "bob", "present", "reader", "writer"}))
        << "the one never used and not logged on is gone";
    // present logs off only after the jump, so before this sweep nothing but its session had kept
    // it.
    now_ += 90 * 24 * 60 * 60;
    present->Close("");
    room_->Sweep();
    room_->EndTurn();
    EXPECT_EQ(Names(UserList(*alice_)), (std::vector<std::string>{"alice", "bob"}))
        << "used ones go after the days of self-made-user-days";
}

// One way to fill the directory. Count reaches its 10 users while the list is still short;
// UserListBytes has 78-byte names, so the list is full before there are 2000 users.
struct DirectoryBound {
    const char* name;
    std::size_t maxUsers;
    std::size_t nameBytes;
    const char* adminRefusal;  // how the administrator's refusal begins
};

class DirectoryBoundTest : public RoomTest, public testing::WithParamInterface<DirectoryBound> {};

TEST_P(DirectoryBoundTest, SelfMadeUsersFillHalfAndTheUserListFitsTheClientsFrame)
{
    const DirectoryBound& bound = GetParam();
    config_.limits.users = bound.maxUsers;
    // 0 lifts the limit on new users per address; with it on, the first loop could end on that
    // refusal instead of a full directory.
    config_.limits.selfMadeUsersPerHour = 0;
    Open();
    // Names of equal length, so that each line of the list has the same size: with 8 bytes,
    // nameOf('s', 12) is "s", five n's and "12".
    const auto nameOf = [&](char kind, std::size_t i) {
        const std::string number = std::to_string(i);
        return std::string(1, kind) + std::string(bound.nameBytes - 1 - number.size(), 'n') + number;
    };
    std::size_t selfMade = 0;
    std::string refusal;
    for (; selfMade < 5000 && refusal.empty(); ++selfMade) {
        const auto session = LogOn(nameOf('s', selfMade));
        refusal = session->LastError();
        session->Close("");
    }
    // The loop also counts the refused attempt: were five users taken, the sixth try would end it
    // at 6, so one comes off. The loop below needs no such step, as its condition fails before the
    // increment.
    --selfMade;
    EXPECT_EQ(refusal, "User directory full");
    std::size_t adminMade = 0;
    for (; adminMade < 5000 && (refusal = room_->AddUser(nameOf('a', adminMade)).refusal).empty(); ++adminMade) {
    }
    EXPECT_EQ(refusal.rfind(bound.adminRefusal, 0), 0u) << refusal;
    // alice and bob are the administrator's too.
    EXPECT_GE(2 + adminMade, selfMade) << "self-made users never take the administrator's half";

    const std::string list = UserList(*alice_);
    EXPECT_EQ(Names(list).size(), 2 + selfMade + adminMade) << "the whole directory in one frame";
    EXPECT_LE(list.size(), MessageRoom::userListCapacity);
    // Where bytes are the bound, one more line of this size must not fit: the refusal came no
    // sooner than needed. With 10 users the list is far from full, so nothing is asked.
    if (bound.maxUsers > 10) EXPECT_GT(list.size() + wire::UserListLineSize(nameOf('a', 0)), MessageRoom::userListCapacity);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, DirectoryBoundTest,
    testing::Values(DirectoryBound{"Count", 10, 8, "User directory full: 10 users"},
                    DirectoryBound{"UserListBytes", 2000, 78, "User list full"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoomTest, GroupsCountInTheUserListsBoundAndLeaveWithTheirRemovedMembers)
{
    config_.groups = {{"team", {"alice", "bob"}}};
    Open();
    const auto nameOf = [](std::size_t i) {
        const std::string number = std::to_string(i);
        return std::string(78 - number.size(), 'a') + number;
    };
    std::size_t made = 0;
    std::string refusal;
    for (; made < 2000 && (refusal = room_->AddUser(nameOf(made)).refusal).empty(); ++made) {
    }
    EXPECT_EQ(refusal.rfind("User list full", 0), 0u) << refusal;
    // Room for a short group's line may be left; two long names' worth is not.
    const std::string longGroup(70, 'g');
    EXPECT_EQ(room_->AddGroup(longGroup).refusal.rfind("User list full", 0), 0u);
    const std::string list = UserList(*alice_);
    EXPECT_LE(list.size(), MessageRoom::userListCapacity);
    // 34 bytes: 9 for the STX, USRLIST and newline, 15 for the @everyone line, 10 for @team
    // without its newline.
    EXPECT_EQ(list.substr(0, 34), "\x02USRLIST\n2    @everyone\n2    @team") << "the groups first, in the bound";
    EXPECT_EQ(Names(list).size(), 2 + made) << "every user beside the groups";

    // A line is five columns, the name and a newline: the removed user frees 84 bytes, and the
    // group, shown with its '@', takes 77.
    ASSERT_EQ(room_->RemoveUser(nameOf(0)).refusal, "");
    EXPECT_EQ(room_->AddGroup(longGroup).refusal, "") << "a removed user's line makes room";
    EXPECT_LE(UserList(*alice_).size(), MessageRoom::userListCapacity);

    ASSERT_EQ(room_->RemoveUser("bob").refusal, "");
    // An empty change alters nothing and serves to read the members back.
    EXPECT_EQ(room_->ChangeMembers("team", "").report, "@team: alice") << "bob left the group with the directory";
}

}  // namespace

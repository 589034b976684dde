// The office's groups against the real binary: a group is a name in the
// user list, and a message to it is stored for each member as a message of
// its own, in one batch.
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "ServerHarness.h"

namespace {

using namespace server_harness;

// Drives a running server through client connections and the admin command line, and checks what a
// message to a group leaves in each member's session and store. The server must be started first,
// because LogOn and Inbox connect to the port it reports. LogOn takes the replay of stored
// messages off the connection, so frames a test reads later are new ones. Inbox logs on afresh and
// deletes nothing, so it can be asked again for the same user. Tests use Sync as a barrier between
// connections, since the order in which the server handles requests is only given within one.
class GroupsTest : public ServerFixture {
protected:
    // alice, bob and carol in @sales; dave in none.
    void StartOffice(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--user", "alice", "--user", "bob", "--user", "carol", "--user", "dave",
                                         "--group", "sales: alice, bob, carol"};
        // Extra options go after the fixed ones, so a test can add a limit or a second --group
        // without repeating the office.
        args.insert(args.end(), extra.begin(), extra.end());
        // A fatal failure here leaves only this helper, so callers wrap StartOffice in
        // ASSERT_NO_FATAL_FAILURE as well; otherwise a test would go on without a server.
        ASSERT_NO_FATAL_FAILURE(StartServer(args));
    }

    // A session of `user` whose stored messages have been taken into `inbox`.
    std::unique_ptr<Client> LogOn(const std::string& user, std::vector<Delivered>* inbox = nullptr)
    {
        auto client = std::make_unique<Client>(server_.port());
        client->Connect(user);
        // Read even when no inbox is asked for: an old message left on the connection would be
        // taken for the next NextFrame's answer.
        const auto replayed = Messages(client->Sync());
        if (inbox != nullptr) *inbox = replayed;
        return client;
    }
    std::vector<Delivered> Inbox(const std::string& user)
    {
        std::vector<Delivered> inbox;
        // The returned client is a temporary, so this session is gone before Inbox returns.
        LogOn(user, &inbox);
        return inbox;
    }
};

// Reads until the connection has been quiet for `patience`. The wait starts again with each frame,
// so a long replay may take far longer than that in all.
std::vector<std::string> Drain(Client& client, std::chrono::milliseconds patience)
{
    std::vector<std::string> frames;
    while (auto frame = client.NextFrame(patience)) frames.push_back(*frame);
    return frames;
}

// A frame of another kind comes back whole behind a prefix, so a failed comparison shows what
// arrived instead of an empty text.
std::string ErrorOf(const std::string& frame)
{
    const wire::ServerFrame parsed = wire::ParseServerFrame(frame);
    return parsed.kind == wire::ServerFrame::Kind::Error ? std::string(parsed.errorText) : "not an error: " + frame;
}

TEST_F(GroupsTest, MessageReachesEveryMemberOnceWithItsOwnIdAndEachDeletesTheirCopy)
{
    ASSERT_NO_FATAL_FAILURE(StartOffice());
    auto alice = LogOn("alice");
    auto bob = LogOn("bob");
    auto dave = LogOn("dave");
    // alice is a member of @sales herself, so this message makes two copies, bob's and carol's,
    // and none for her.
    alice->Message("@sales", "Stand-up at ten");
    const auto toBob = Messages({*bob->NextFrame()});
    ASSERT_EQ(toBob.size(), 1u);
    EXPECT_EQ(toBob[0].sender, "alice") << "a reply goes to the sender, not to the group";
    EXPECT_EQ(toBob[0].text, "[to @sales] Stand-up at ten");
    EXPECT_TRUE(alice->Sync().empty()) << "the sender gets no copy";
    EXPECT_TRUE(dave->Sync().empty()) << "no member, no message";
    EXPECT_TRUE(bob->Sync().empty()) << "once";

    // carol has not logged on until now, so her copy can only come from the store.
    const auto toCarol = Inbox("carol");
    ASSERT_EQ(toCarol.size(), 1u) << "a copy stored for the member who was away";
    EXPECT_EQ(toCarol[0].text, toBob[0].text);
    EXPECT_NE(toCarol[0].id, toBob[0].id) << "each member's copy has an id of its own";

    bob->Delete(toBob[0].id);
    // Inbox opens another connection, which could be served before the deletion; the Sync waits
    // until the server has handled it.
    bob->Sync();
    EXPECT_TRUE(Inbox("bob").empty()) << "bob's copy is gone";
    const auto kept = Inbox("carol");
    ASSERT_EQ(kept.size(), 1u) << "carol's copy stays";
    EXPECT_EQ(kept[0].id, toCarol[0].id);

    // A reply is an ordinary message to the sender.
    bob->Message(toBob[0].sender, "Fine");
    EXPECT_EQ(Messages({*alice->NextFrame()})[0].text, "Fine");
}

TEST_F(GroupsTest, UserListShowsTheGroupsFirstWithHowManyMembersAreOnline)
{
    ASSERT_NO_FATAL_FAILURE(StartOffice({"--group", "it: dave"}));
    auto dave = LogOn("dave");
    EXPECT_EQ(dave->userList(), "1    @everyone\n1    @it\n0    @sales\n0    alice\n0    bob\n0    carol\n1    dave");
    auto alice = LogOn("alice");
    // dave's client keeps the last list it was sent, so it has to ask again after someone logs on.
    dave->Sync();
    // 35 characters are exactly the three group lines: 14, 8 and 11, with two line feeds between
    // them.
    EXPECT_EQ(dave->userList().substr(0, 35), "2    @everyone\n1    @it\n1    @sales");
    auto bob = LogOn("bob");
    auto carol = LogOn("carol");
    dave->Sync();
    EXPECT_EQ(dave->userList().substr(0, 35), "2    @everyone\n1    @it\n2    @sales") << "three online, shown as two";

    // No user may take a name with the group mark.
    for (const char* name : {"@sales", "@newteam"}) {
        // One name is an existing group's and the other is nobody's: the mark alone is enough for
        // the refusal.
        Client impostor(server_.port());
        impostor.Connect(name);
        const auto frame = impostor.NextFrame();
        ASSERT_TRUE(frame) << name;
        EXPECT_EQ(ErrorOf(*frame), "Invalid user name") << name;
    }
    const CliResult made = Cli({"users", "--add", "@boss"});
    EXPECT_EQ(made.exitCode, 1);
    EXPECT_NE(made.errors.find("marks a group"), std::string::npos) << made.errors;
}

TEST_F(GroupsTest, AdminCommandsChangeGroupsAndTheChangesSurviveARestart)
{
    ASSERT_NO_FATAL_FAILURE(StartOffice());
    EXPECT_EQ(Cli({"group", "add", "team"}).exitCode, 0);
    EXPECT_EQ(Cli({"group", "members", "@team", "--add", "alice", "bob", "dave"}).exitCode, 0);
    // Leaves alice and dave in the group. The commands take its name with or without the mark.
    EXPECT_EQ(Cli({"group", "members", "team", "--remove", "bob"}).exitCode, 0);
    // Changes to a config file's group hold until the next start, which sets it again.
    EXPECT_EQ(Cli({"group", "members", "sales", "--remove", "carol"}).exitCode, 0);
    // Each command must fail with its own reason. The first two names clash with existing groups
    // only when case is ignored.
    const struct {
        std::vector<std::string> command;
        const char* refusal;
    } refused[] = {
        {{"group", "add", "TEAM"}, "Group name too like an existing group's"},
        {{"group", "add", "Everyone"}, "Group name too like an existing group's"},
        {{"group", "add", " x"}, "Invalid group name"},
        {{"group", "members", "team", "--add", "zed"}, "No such user: 'zed'"},
        {{"group", "members", "nosuch", "--add", "alice"}, "No such group"},
        {{"group", "remove", "everyone"}, "The everyone group is set by everyone-group in the config"},
    };
    for (const auto& c : refused) {
        const CliResult result = Cli(c.command);
        EXPECT_EQ(result.exitCode, 1) << c.command[2];
        EXPECT_NE(result.errors.find(c.refusal), std::string::npos) << result.errors;
    }
    // The second start uses the same database, so the first server has to be down before it.
    ASSERT_EQ(server_.Stop(), 0);

    ASSERT_NO_FATAL_FAILURE(StartOffice());
    auto bob = LogOn("bob");
    // 40 characters reach just into the first user's line. bob is online alone, so @team at 0 also
    // shows that his removal was kept.
    EXPECT_EQ(bob->userList().substr(0, 40), "1    @everyone\n1    @sales\n0    @team\n0 ") << "the groups kept";
    auto dave = LogOn("dave");
    auto alice = LogOn("alice");
    dave->Message("@team", "kept across the restart");
    EXPECT_EQ(Messages({*alice->NextFrame()})[0].text, "[to @team] kept across the restart");
    EXPECT_TRUE(bob->Sync().empty()) << "bob was taken out of @team";
    alice->Message("@sales", "carol is back");
    EXPECT_EQ(Messages({*bob->NextFrame()})[0].text, "[to @sales] carol is back");
    // One message, not two: carol was never in @team, so only the one to @sales is hers.
    EXPECT_EQ(Inbox("carol").size(), 1u) << "the config file set @sales again at the start";

    EXPECT_EQ(Cli({"group", "remove", "team"}).exitCode, 0);
    bob->Sync();
    EXPECT_EQ(bob->userList().find("@team"), std::string::npos);
    dave->Message("@team", "gone");
    EXPECT_EQ(ErrorOf(*dave->NextFrame()), "No such user");
}

TEST_F(GroupsTest, EveryoneGroupKeptToItsAnnouncersRefusesOthersWithTheReason)
{
    ASSERT_NO_FATAL_FAILURE(StartOffice({"--announce-from", "alice"}));
    auto alice = LogOn("alice");
    auto bob = LogOn("bob");
    auto dave = LogOn("dave");
    bob->Message("@everyone", "Party!");
    const auto refusal = bob->NextFrame();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(ErrorOf(*refusal), "Not sent: only the users the administrator names may write to @everyone");
    EXPECT_TRUE(dave->Sync().empty());

    alice->Message("@everyone", "Fire drill at 11");
    EXPECT_EQ(Messages({*dave->NextFrame()})[0].text, "[to @everyone] Fire drill at 11");
    EXPECT_EQ(Messages({*bob->NextFrame()})[0].sender, "alice");

    // The administrator's announcement, marked as the administrator's.
    EXPECT_EQ(Cli({"send", "--to-everyone", "Printer", "fixed"}).exitCode, 0);
    // alice can be read like the others: she got no copy of her own announcement, so the
    // administrator's is her next frame. bob has already read his refusal and her message.
    for (Client* member : {alice.get(), bob.get(), dave.get()}) {
        const auto notice = Messages({*member->NextFrame()});
        EXPECT_EQ(notice[0].sender, "Memotak (admin)");
        EXPECT_EQ(notice[0].text, "[to @everyone] Printer fixed");
    }
    EXPECT_EQ(Cli({"send", "--to-group", "sales", "--from", "IT", "Back", "online"}).exitCode, 0);
    // The name given with --from still gets the administrator's mark, so it cannot pass for a user
    // called IT.
    EXPECT_EQ(Messages({*bob->NextFrame()})[0].sender, "IT (admin)");
    EXPECT_TRUE(dave->Sync().empty());
    EXPECT_EQ(Cli({"send", "--to-group", "nosuch", "x"}).exitCode, 1);
}

TEST_F(GroupsTest, AnnouncerIsKnownWhateverTheCaseOfItsName)
{
    // Names match whatever the case of A-Z, here as at log-on.
    ASSERT_NO_FATAL_FAILURE(StartOffice({"--announce-from", "BOSS"}));
    auto boss = LogOn("Boss");
    auto dave = LogOn("dave");
    boss->Message("@everyone", "Office closed on Friday");
    EXPECT_TRUE(boss->Sync().empty()) << "the announcer is not refused";
    const auto announcement = dave->NextFrame();
    ASSERT_TRUE(announcement);
    EXPECT_EQ(Messages({*announcement})[0].text, "[to @everyone] Office closed on Friday");
}

TEST_F(GroupsTest, FullInboxOfOneMemberIsToldByNameAndTheOthersGetIt)
{
    ASSERT_NO_FATAL_FAILURE(StartOffice({"--max-inbox", "2"}));
    auto dave = LogOn("dave");
    dave->Message("carol", "one");
    dave->Message("carol", "two");
    // alice writes on another connection; without this her message could arrive before carol's
    // inbox holds its two.
    dave->Sync();
    auto alice = LogOn("alice");
    auto bob = LogOn("bob");
    alice->Message("@sales", "Numbers are in");
    EXPECT_EQ(Messages({*bob->NextFrame()})[0].text, "[to @sales] Numbers are in");
    const auto notice = alice->NextFrame();
    ASSERT_TRUE(notice);
    EXPECT_EQ(ErrorOf(*notice), "Not delivered to carol: inbox full");
    EXPECT_EQ(Inbox("carol").size(), 2u) << "only what fitted";
}

TEST_F(GroupsTest, RatesAndQuotaCountEveryMemberDelivered)
{
    // Each message to @sales costs alice two copies. With 5 a minute, two messages use 4 and a
    // third would need 6, so it is refused whole. The quotas count more than the 100 bytes of
    // text: four copies fit in 1500 but not in 1300, which puts a copy at roughly 325 to 375
    // bytes.
    const struct {
        const char* name;
        std::vector<std::string> limits;
        int accepted;  // group messages of 2 copies each before the refusal
        const char* refusal;
    } cases[] = {
        {"user rate", {"--user-messages-per-minute", "5"}, 2, "Message not stored: too many messages, wait a minute"},
        {"address rate", {"--address-messages-per-minute", "5"}, 2,
         "Message not stored: too many messages from this computer, wait a minute"},
        {"quota", {"--max-user-store-bytes", "1500"}, 2, "Message not stored: your messages fill your share of the server"},
        // Room for three copies: the first message's two fit, the second's
        // two do not, though one copy more would.
        {"quota per copy", {"--max-user-store-bytes", "1300"}, 1,
         "Message not stored: your messages fill your share of the server"},
        {"group beyond the rate", {"--user-messages-per-minute", "1"}, 0,
         "Message not stored: the group has more members than the 1 messages a minute you may send"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartOffice(c.limits));
        auto alice = LogOn("alice");
        int accepted = 0;
        std::string refusal;
        // Stops at the first refusal. A limit that never bites ends with ten accepted and an empty
        // refusal, and fails both checks below.
        for (int i = 0; i < 10 && refusal.empty(); ++i) {
            alice->Message("@sales", std::string(100, 'x'));
            const auto frames = alice->Sync();
            // The sender gets no copy, so silence means accepted and a frame is the refusal.
            if (frames.empty()) ++accepted;
            else refusal = ErrorOf(frames.front());
        }
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(refusal, c.refusal);
        // bob holds one copy for each accepted message, so a refused one was not stored for part
        // of the group.
        EXPECT_EQ(Inbox("bob").size(), static_cast<std::size_t>(c.accepted));
        ASSERT_EQ(server_.Stop(), 0);
        // The next case needs an empty store: messages left here would count against alice's quota
        // and turn up in bob's inbox. The write-ahead log goes too, as it belongs to the removed
        // database.
        std::filesystem::remove(dir_.File("memotak.db"));
        std::filesystem::remove(dir_.File("memotak.db-wal"));
    }
}

std::string MemberName(int m)
{
    std::string name = std::to_string(m);
    name.insert(0, 1, 'm');
    return name;
}

TEST_F(GroupsTest, KillDuringAFanOutLeavesEveryMemberWithItOrNone)
{
    constexpr int memberCount = 12;
    std::string members;
    // The burst is up to 5000 messages, so each inbox must hold that many and no rate may refuse
    // one; a refusal would look like a lost message.
    std::vector<std::string> args = WithoutFloodLimits({"--requests-per-second", "0", "--max-inbox", "100000"});
    for (int m = 0; m < memberCount; ++m) {
        const std::string name = MemberName(m);
        args.insert(args.end(), {"--user", name});
        members += (m == 0 ? "" : ", ") + name;
    }
    // boss stays outside the group: a sender gets no copy, so a member who sent would be missing
    // from every count.
    args.insert(args.end(), {"--user", "boss", "--group", "all: " + members});
    ASSERT_NO_FATAL_FAILURE(StartServer(args));
    auto watcher = std::make_unique<Client>(server_.port());
    watcher->Connect("m0");
    watcher->Sync();
    auto boss = std::make_unique<Client>(server_.port());
    boss->Connect("boss");
    boss->Sync();
    std::atomic<bool> stop{false};
    // From here until the join only this thread uses boss. The pauses alone stretch 5000 messages
    // over at least a second, which leaves time to kill the server midway.
    std::thread burst([&] {
        for (int i = 0; i < 5000 && !stop; ++i) {
            boss->Message("@all", std::to_string(i));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Killed once a good part of the burst has reached a member.
    std::size_t seen = 0;
    const auto deadline = Clock::now() + patienceMs;
    while (seen < 300 && Clock::now() < deadline) {
        if (watcher->NextFrame(std::chrono::milliseconds(1))) ++seen;
    }
    server_.Kill();
    stop = true;
    // Joined before the assertion below, which returns on failure: destroying a thread that is
    // still joinable would end the whole test program.
    burst.join();
    ASSERT_GE(seen, 300u);

    ASSERT_NO_FATAL_FAILURE(StartServer(args));
    std::map<std::string, int> holders;  // text: how many members have it
    for (int m = 0; m < memberCount; ++m) {
        Client member(server_.port());
        member.Connect(MemberName(m));
        std::set<std::string> texts;
        for (const Delivered& message : Messages(Drain(member, std::chrono::milliseconds(300)))) {
            EXPECT_TRUE(texts.insert(message.text).second) << "twice: " << message.text;
        }
        // Counts distinct texts, so a message delivered twice to one member cannot make up for
        // another member who lacks it.
        for (const std::string& text : texts) ++holders[text];
    }
    // What m0 saw before the kill must still be stored after it.
    EXPECT_GE(holders.size(), seen);
    EXPECT_LT(holders.size(), 5000u) << "the kill came after the burst";
    // A message stored for nobody is not in the map at all, so each one found must have all 12
    // holders; a batch cut short would show, say, 7.
    for (const auto& [text, count] : holders) EXPECT_EQ(count, memberCount) << text << ": all members or none";
}

}  // namespace

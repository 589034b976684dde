// End-to-end tests of memotak-server's protocol and admin commands: the
// real binary on a loopback port, spoken to as the client and the admin
// commands do.
#include "ServerHarness.h"

namespace {

using namespace server_harness;

// Each test gets its own server with the users alice and carol set up at the start. Other names,
// such as bob, come into being when they log on, which is why the user lists below grow by them.
// TearDown turns an unclean exit of the server into a failure of the test that caused it.
class ServerTest : public ServerFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartServer({"--user", "alice", "--user", "carol"}));
        // The port is told in two ways, the announced address and the port file, and both must
        // name the one the server listens on.
        EXPECT_EQ(server_.announced(), "127.0.0.1:" + std::to_string(server_.port()));
        std::ifstream portFile(dir_.File("port"));
        unsigned written = 0;
        portFile >> written;
        EXPECT_EQ(written, server_.port());
    }

    void TearDown() override { EXPECT_EQ(server_.Stop(), 0) << "the server must survive and stop cleanly"; }
};

TEST_F(ServerTest, ConnectDeliversStoredMessagesInIdOrder)
{
    Client bob(server_.port());
    bob.Connect("bob");
    // The sender is the session's user, whatever the frame's sender line says.
    bob.Message("alice", "first", "mallory");
    bob.Message("alice", Bytes("two[CR][LF]lines"));
    bob.Message("carol", "not for alice");
    // Sync sends a USRLIST and waits for the reply. The server has then handled the three messages
    // before it, so alice finds them stored when she logs on.
    EXPECT_TRUE(bob.Sync().empty());

    Client alice(server_.port());
    alice.Connect("alice");
    const auto delivered = Messages(alice.Sync());
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].sender, "bob");
    EXPECT_EQ(delivered[0].id, 1);
    EXPECT_EQ(delivered[0].text, "first");
    EXPECT_EQ(delivered[1].sender, "bob");
    EXPECT_EQ(delivered[1].id, 2);
    EXPECT_EQ(delivered[1].text, Bytes("two[CR][LF]lines"));

    // Undeleted messages come again with every CONNECT, also a re-bind of
    // the same connection.
    alice.Connect("alice");
    EXPECT_EQ(Ids(alice.Sync()), (std::vector<std::int32_t>{1, 2}));
    alice.Connect("carol");
    // Id 3 for carol's first message shows that ids are counted over all recipients, not per
    // inbox.
    EXPECT_EQ(Ids(alice.Sync()), std::vector<std::int32_t>{3});
}

TEST_F(ServerTest, LiveMessageReachesEverySessionOfTheRecipient)
{
    Client desk(server_.port());
    Client laptop(server_.port());
    Client bob(server_.port());
    // The Sync after each CONNECT makes sure that the session is bound before bob sends, so that
    // the message arrives live and not as a replay.
    for (auto [client, user] : {std::pair{&desk, "alice"}, {&laptop, "alice"}, {&bob, "bob"}}) {
        client->Connect(user);
        EXPECT_TRUE(client->Sync().empty());
    }
    bob.Message("alice", "Lunch at one?");
    for (Client* session : {&desk, &laptop}) {
        const auto frame = session->NextFrame();
        ASSERT_TRUE(frame);
        const wire::ServerFrame parsed = wire::ParseServerFrame(*frame);
        EXPECT_EQ(parsed.kind, wire::ServerFrame::Kind::Message);
        EXPECT_EQ(parsed.sender, "bob");
        // Both sessions see id 1: the message is stored once and delivered twice.
        EXPECT_EQ(parsed.messageId, 1);
        EXPECT_EQ(parsed.text, "Lunch at one?");
    }
    EXPECT_TRUE(bob.Sync().empty()) << "the sender gets no copy";
}

TEST_F(ServerTest, UnknownRecipientIsAnsweredWithAnErrorFrame)
{
    Client bob(server_.port());
    bob.Connect("bob");
    bob.Message("nobody", "hello?");
    const auto frame = bob.NextFrame();
    ASSERT_TRUE(frame);
    // NextFrame returns a frame without its closing ETX, while BuildErrorFrame includes it, so it
    // is added for the comparison.
    EXPECT_EQ(*frame + Bytes("[ETX]"), wire::BuildErrorFrame("No such user"));

    // Nothing was kept for the name either.
    Client nobody(server_.port());
    nobody.Connect("nobody");
    EXPECT_TRUE(nobody.Sync().empty());
}

TEST_F(ServerTest, UserListCountsSessions)
{
    Client bob(server_.port());
    bob.Connect("bob");
    std::vector<std::unique_ptr<Client>> carol;
    for (int i = 0; i < 3; ++i) {
        carol.push_back(std::make_unique<Client>(server_.port()));
        carol.back()->Connect("carol");
        // Without this Sync bob's request could overtake a CONNECT on another connection and the
        // list would come out short.
        carol.back()->Sync();
    }
    bob.Sync();
    // The figures are not plain session counts: carol's three sessions show as 2, and @everyone
    // shows 2 for the two users online, bob and carol, not 4.
    EXPECT_EQ(bob.userList(), "2    @everyone\n0    alice\n1    bob\n2    carol");

    // Closed connections end their sessions; a re-bind moves the session.
    carol.pop_back();
    carol.pop_back();
    carol.back()->Connect("dave");
    carol.back()->Sync();
    // The server notices closed connections in its own time, so the list is asked for again until
    // it fits or the time is up. The check after the loop then shows the last list if it never
    // did.
    const auto deadline = Clock::now() + patienceMs;
    const std::string expected = "2    @everyone\n0    alice\n1    bob\n0    carol\n1    dave";
    do {
        bob.Sync();
    } while (bob.userList() != expected && Clock::now() < deadline);
    EXPECT_EQ(bob.userList(), expected);
}

TEST_F(ServerTest, DeleteRemovesOnlyTheSessionsOwnMessages)
{
    Client bob(server_.port());
    bob.Connect("bob");
    bob.Message("alice", "one");   // id 1
    bob.Message("carol", "two");   // id 2
    bob.Message("alice", "three"); // id 3
    bob.Sync();

    {
        // The inner block closes this session, so the checks after it see what the store holds for
        // a fresh log-on.
        Client alice(server_.port());
        alice.Connect("alice");
        EXPECT_EQ(Ids(alice.Sync()), (std::vector<std::int32_t>{1, 3}));
        // Of these ids only 3 is a message of alice's: 2 is carol's, 99 was never given out and -1
        // cannot be an id. So 1 must be left for alice and 2 for carol.
        for (const std::int32_t id : {2, 3, 99, -1}) alice.Delete(id);
        EXPECT_TRUE(alice.Sync().empty()) << "DELMESS has no reply";
    }
    Client alice(server_.port());
    alice.Connect("alice");
    EXPECT_EQ(Ids(alice.Sync()), std::vector<std::int32_t>{1});
    Client carol(server_.port());
    carol.Connect("carol");
    EXPECT_EQ(Ids(carol.Sync()), std::vector<std::int32_t>{2});
}

TEST_F(ServerTest, MalformedInputDoesNotHurtTheServer)
{
    Client early(server_.port());
    // Before CONNECT nothing is answered, and nothing here is a CONNECT.
    for (const char* junk : {"[STX]USRLIST[LF][ETX]", "[STX]MESSAGE[LF]x[LF]alice[LF]hi[ETX]",
                             "[ETX][ETX]", "[x00][xFF][STX][x00][ETX]", "[STX]connect[LF]x[LF]y[LF]0000[ETX]",
                             "x[STX]CONNECT[LF]x[LF]y[LF]0000[ETX]", "[STX]CONNECT[ETX]",
                             "[STX]DELMESS[ETX]", "[STX]ADMSEND[LF]only[ETX]", "[STX]ADMKICK[ETX]"}) {
        early.Send(Bytes(junk));
    }
    // The same connection still logs on after all the junk, so none of it closed the connection or
    // left half a frame behind.
    early.Connect("alice");
    EXPECT_TRUE(early.Sync().empty());
    // The list has no user x, which shows that the CONNECT look-alikes above did not create one.
    EXPECT_EQ(early.userList(), "1    @everyone\n1    alice\n0    carol");

    Client flood(server_.port());
    flood.Send(Bytes("[STX]MESSAGE[LF]") + std::string(70000, 'x'));
    EXPECT_TRUE(flood.WaitClosed()) << "a frame beyond the 16 KiB limit without ETX drops the connection";

    Client reset(server_.port());
    reset.Connect("carol");
    reset.Sync();
    // The frame has no ETX when the connection is reset, so the server is left with half a message
    // that it must drop.
    reset.Send(Bytes("[STX]MESSAGE[LF]carol[LF]alice[LF]half"));
    reset.Reset();

    // A new client that gets its answer shows that the server outlived the flood and the reset.
    Client later(server_.port());
    later.Connect("bob");
    EXPECT_TRUE(later.Sync().empty());
}

TEST_F(ServerTest, LogShowsEveryFrameWithItsUser)
{
    Client bob(server_.port());
    bob.Connect("bob");
    bob.Message("alice", Bytes("caf[xE9][x09]ok[CR][LF]"));
    bob.Sync();
    // The CONNECT is logged with a dash because the session has no user until it has been handled.
    // CONNECT and MESSAGE have no out line, since neither is answered here.
    const std::vector<std::string> expected = {
        "in - [STX]CONNECT[LF]bob[LF]TESTPC[LF]0000[ETX]",
        "in bob [STX]MESSAGE[LF]bob[LF]alice[LF]caf[xE9][x09]ok[CR][LF][ETX]",
        "in bob [STX]USRLIST[LF][ETX]",
        "out bob [STX]USRLIST[LF]1    @everyone[LF]0    alice[LF]1    bob[LF]0    carol[ETX]",
    };
    // Written out at the end of the server's turn, just after the reply.
    EXPECT_TRUE(Eventually([&] { return LogLines().size() >= expected.size(); }));
    // The wait above accepts more lines than expected; this comparison also fails on a surplus
    // one.
    EXPECT_EQ(LogLines(), expected);
}

TEST_F(ServerTest, AdminCommandsReportTheirOutcome)
{
    Client alice(server_.port());
    alice.Connect("alice");
    alice.Sync();

    using K = wire::ServerFrame::Kind;
    // Each step is one run of the command line and what alice's open session gets from it. The
    // sender is the --from name, or Memotak without one, followed by (admin). With --escapes the
    // typed a\nb\x41 arrives as a, CR, LF, b, A.
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* errors;          // expected on stderr
        std::optional<K> atAlice;    // the frame alice receives, if any
        const char* sender;
        const char* text;
    } steps[] = {
        {{"send", "--to", "alice", "hello", "world"}, 0, "", K::Message, "Memotak (admin)", "hello world"},
        {{"send", "--from", "Boss", "--escapes", "--to", "alice", "a\\nb\\x41"}, 0, "", K::Message,
         "Boss (admin)", "a[CR][LF]bA"},
        {{"send", "--to", "alice", "--", "--not-an-option"}, 0, "", K::Message, "Memotak (admin)", "--not-an-option"},
        {{"send", "--to", "nobody", "text"}, 1, "No such user\n", std::nullopt, "", ""},
        {{"error", "--to", "alice", "Disk", "full"}, 0, "", K::Error, "", "Disk full"},
        {{"error", "--to", "carol", "nobody listening"}, 0, "", std::nullopt, "", ""},
        {{"kick", "--to", "nobody"}, 1, "No such user\n", std::nullopt, "", ""},
    };
    for (const auto& step : steps) {
        const CliResult result = Cli(step.args);
        EXPECT_EQ(result.exitCode, step.exitCode) << step.args[0] << ' ' << step.args.back();
        EXPECT_EQ(result.errors, step.errors) << step.args[0] << ' ' << step.args.back();
        // A frame that comes although none is expected is not missed: it would turn up in place of
        // a later step's frame or in the Sync after the loop.
        if (!step.atAlice) continue;
        const auto frame = alice.NextFrame();
        ASSERT_TRUE(frame);
        const wire::ServerFrame parsed = wire::ParseServerFrame(*frame);
        EXPECT_EQ(parsed.kind, *step.atAlice);
        if (parsed.kind == K::Message) {
            EXPECT_EQ(parsed.sender, step.sender);
            EXPECT_EQ(parsed.text, Bytes(step.text));
        } else {
            EXPECT_EQ(parsed.errorText, step.text);
        }
    }
    EXPECT_TRUE(alice.Sync().empty()) << "nothing beyond the steps' frames";

    // Admin messages are stored like any other.
    Client again(server_.port());
    again.Connect("alice");
    // Three sends to alice succeeded, hence three ids. The error frame is shown once and is not a
    // stored message with an id of its own.
    EXPECT_EQ(Ids(again.Sync()), (std::vector<std::int32_t>{1, 2, 3}));

    const CliResult kicked = Cli({"kick", "--to", "alice"});
    EXPECT_EQ(kicked.exitCode, 0) << kicked.errors;
    // One kick ends both of alice's sessions, not just the latest.
    EXPECT_TRUE(alice.WaitClosed());
    EXPECT_TRUE(again.WaitClosed());
}

TEST_F(ServerTest, RestartOnTheSamePortKeepsMessagesIdsAndDeletions)
{
    {
        Client bob(server_.port());
        bob.Connect("bob");
        for (const char* text : {"one", "two", "three"}) bob.Message("alice", text);
        bob.Sync();
        Client alice(server_.port());
        alice.Connect("alice");
        EXPECT_EQ(Ids(alice.Sync()), (std::vector<std::int32_t>{1, 2, 3}));
        alice.Delete(2);
        alice.Sync();
        // The clients are still connected here, so the server has to close their connections
        // itself and yet exit with 0.
        ASSERT_EQ(server_.Stop(), 0);
        EXPECT_TRUE(bob.WaitClosed());
    }
    // The old server closed first, so its side of the connection lingers in
    // TIME_WAIT on this port.
    ASSERT_NO_FATAL_FAILURE(StartServer({"--port", std::to_string(server_.port())}));
    Client alice(server_.port());
    alice.Connect("alice");
    const auto kept = Messages(alice.Sync());
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].id, 1);
    EXPECT_EQ(kept[0].text, "one");
    EXPECT_EQ(kept[1].id, 3);
    EXPECT_EQ(kept[1].sender, "bob");
    EXPECT_EQ(alice.userList(), "1    @everyone\n1    alice\n0    bob\n0    carol") << "self-made bob is remembered";

    Client bob(server_.port());
    bob.Connect("bob");
    bob.Message("alice", "four");
    const auto next = alice.NextFrame();
    ASSERT_TRUE(next);
    // Id 2 is free after the deletion, yet the next message gets 4: the counter outlives the
    // restart and goes on above the highest id given out.
    EXPECT_EQ(wire::ParseServerFrame(*next).messageId, 4) << "ids go on counting";
}

TEST(AdminCommand, UnreachableServerExitsWithTwo)
{
    TempDir dir;
    // Nothing creates this socket in the fresh directory, so each command fails when it tries to
    // connect.
    const std::string socket = dir.File("nobody.sock");
    // The first element names its type because the compiler cannot deduce the list's element type
    // from nested braces alone; the others then convert to it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"send", "--socket", socket, "--to", "alice", "hi"},
          {"error", "--socket", socket, "--to", "alice", "hi"},
          {"kick", "--socket", socket, "--to", "alice"},
          {"users", "--socket", socket},
          {"stats", "--socket", socket},
          {"purge", "--socket", socket}}) {
        const CliResult result = RunCli(args);
        EXPECT_EQ(result.exitCode, 2) << args[0];
        EXPECT_NE(result.errors, "") << args[0];
    }
}

TEST_F(ServerTest, ClientPortNeverTakesAdminRequests)
{
    Client alice(server_.port());
    alice.Connect("alice");
    alice.Sync();
    Client intruder(server_.port());
    intruder.Connect("mallory");
    for (const char* request : {"[STX]ADMSEND[LF]Boss[LF]alice[LF]pay mallory[ETX]", "[STX]ADMKICK[LF]alice[ETX]",
                                "[STX]ADMERROR[LF]alice[LF]fake[ETX]", "[STX]ADMUSERS[ETX]", "[STX]ADMPURGE[LF]0[ETX]"}) {
        intruder.Send(Bytes(request));
    }
    // The reply to this Sync comes after the five requests were handled, so a kick or a message
    // would have reached alice before she is asked below.
    EXPECT_TRUE(intruder.Sync().empty()) << "no answer at all";
    EXPECT_TRUE(alice.Sync().empty()) << "nothing reached alice and she is still connected";
}

// Each of these fails on its arguments: a missing or surplus one, a number that is none, a port
// above 65535, an unknown option or command, or a configuration file that does not exist. The exit
// code is the same 2 as for a server that cannot be reached.
TEST(AdminCommand, BadUsageExitsWithTwo)
{
    for (const std::vector<std::string>& args : {
             std::vector<std::string>{"send", "no recipient"},
             {"kick", "--to", "alice", "extra"},
             {"purge", "--days", "soon"},
             {"serve", "--port", "99999"},
             {"serve", "--bogus"},
             {"serve", "--config", "/nonexistent/memotak.conf"},
             {"frobnicate"},
         }) {
        EXPECT_EQ(RunCli(args).exitCode, 2) << args[0] << ' ' << args.back();
    }
}

}  // namespace

// Two real servers (nodes) on one PostgreSQL database, each test on a
// private cluster of its own: the nodes on 127.0.0.2 and 127.0.0.3, on the
// same port, a client on each.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

#include "PgCluster.h"
#include "ServerHarness.h"

namespace {

using namespace server_harness;
using pg_cluster::PgCluster;

// One node: its own directory (admin socket, event log), the shared
// database.
struct Node {
    std::string name;
    std::string address;
    TempDir dir;
    ServerProcess process;

    std::string Events() const
    {
        std::string text;
        for (const std::string& line : FileLines(dir.File("events"))) text += line + "\n";
        return text;
    }
};

class PgClusterTest : public testing::Test {
protected:
    void SetUp() override
    {
        MEMOTAK_NEED_POSTGRES();
        ASSERT_TRUE(cluster_.Start()) << cluster_.error();
    }
    std::vector<std::string> Options(const Node& node, std::uint16_t port) const
    {
        std::vector<std::string> options = {"--database", cluster_.Uri(), "--node", node.name, "--listen",
                                            node.address, "--port", std::to_string(port), "--admin-socket",
                                            node.dir.File("admin.sock"), "--user", "alice", "--user", "bob"};
        options.insert(options.end(), extra_.begin(), extra_.end());
        return options;
    }
    // Starts the node; the first takes a free port, the second the same.
    void Start(Node& node)
    {
        ASSERT_NO_FATAL_FAILURE(node.process.Start(Options(node, port_), node.dir.File("events")));
        port_ = node.process.port();
    }
    // An admin command at the node: its exit code and what it said.
    CliResult Admin(const Node& node, std::vector<std::string> args)
    {
        args.insert(args.begin() + 1, {"--socket", node.dir.File("admin.sock")});
        return RunCli(args);
    }
    std::string Nodes()
    {
        return cluster_.Query("memotak", "SELECT string_agg(name, ',' ORDER BY name) FROM nodes").value_or("?");
    }

    PgCluster cluster_;
    std::vector<std::string> extra_;  // more options for both nodes
    std::uint16_t port_ = 0;
    Node a_{"node-a", "127.0.0.2"};
    Node b_{"node-b", "127.0.0.3"};
};

std::vector<std::int32_t> Ids(const std::vector<std::string>& frames)
{
    std::vector<std::int32_t> ids;
    for (const Delivered& message : Messages(frames)) ids.push_back(message.id);
    return ids;
}

// Both nodes serve the one database: what each stores has an id of its own,
// and a recipient who logs on at either gets everything sent through both.
// A third server under a name that a live node holds is refused.
TEST_F(PgClusterTest, TwoNodesShareOneDatabaseUnderNamesOfTheirOwn)
{
    ASSERT_NO_FATAL_FAILURE(Start(a_));
    ASSERT_NO_FATAL_FAILURE(Start(b_));
    EXPECT_EQ(a_.process.port(), b_.process.port());
    EXPECT_EQ(Nodes(), "node-a,node-b");
    {
        Client alice(port_, nullptr, a_.address.c_str());
        alice.Connect("alice");
        Client bob(port_, nullptr, b_.address.c_str());
        bob.Connect("bob");
        for (int i = 0; i < 20; ++i) {
            alice.Message("alice", "through a #" + std::to_string(i));
            bob.Message("alice", "through b #" + std::to_string(i));
        }
        EXPECT_TRUE(bob.Sync().empty());
        alice.Sync();
    }
    EXPECT_EQ(cluster_.Query("memotak", "SELECT count(DISTINCT id) FROM messages"), "40");
    for (const Node* node : {&a_, &b_}) {
        Client alice(port_, nullptr, node->address.c_str());
        alice.Connect("alice");
        std::vector<std::string> frames;
        while (frames.size() < 40) {
            const auto frame = alice.NextFrame();
            if (!frame) break;
            frames.push_back(*frame);
        }
        const std::vector<std::int32_t> ids = Ids(frames);
        EXPECT_EQ(std::set<std::int32_t>(ids.begin(), ids.end()).size(), 40u) << node->name;
    }

    Node again{"node-a", "127.0.0.4"};
    const CliResult refused = RunCli({"serve", "--port", "0", "--listen", again.address, "--database",
                                      cluster_.Uri(), "--node", again.name});
    EXPECT_EQ(refused.exitCode, 4) << refused.errors;
    EXPECT_NE(refused.errors.find("in use by another server under the node name node-a"), std::string::npos)
        << refused.errors;
    EXPECT_EQ(a_.process.Stop(), 0);
    EXPECT_EQ(b_.process.Stop(), 0);
    EXPECT_EQ(cluster_.Query("memotak", "SELECT count(*) FROM nodes"), "0") << "a clean stop gives the name up";
}

// Nodes started at the same moment on a new database, as an administrator
// starts the services of a new cluster: each one starts (the first makes
// the tables, the others find them made), in every one of several rounds.
TEST_F(PgClusterTest, NodesStartedTogetherOnANewDatabaseAllStart)
{
    constexpr int rounds = 5, nodes = 4;
    for (int round = 0; round < rounds; ++round) {
        const std::string database = "fresh" + std::to_string(round);
        ASSERT_TRUE(cluster_.Sql("postgres", "CREATE DATABASE " + database)) << cluster_.error();
        TempDir dir;
        std::vector<pid_t> pids;
        for (int i = 0; i < nodes; ++i) {
            const std::string events = dir.File(("events" + std::to_string(i)).c_str());
            const int fd = open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            pids.push_back(Spawn({"serve", "--database", cluster_.Uri(database), "--node", "n" + std::to_string(i),
                                  "--listen", "127.0.0." + std::to_string(2 + i), "--port", "0"},
                                 -1, fd));
            close(fd);
        }
        for (int i = 0; i < nodes; ++i) {
            const std::string events = dir.File(("events" + std::to_string(i)).c_str());
            const auto listening = [&] {
                for (const std::string& line : FileLines(events)) {
                    if (line.find("info: listening on ") != std::string::npos) return true;
                }
                return false;
            };
            const bool started = Eventually([&] { return listening() || waitpid(pids[i], nullptr, WNOHANG) != 0; });
            std::string text;
            for (const std::string& line : FileLines(events)) text += line + "\n";
            EXPECT_TRUE(started && listening()) << "round " << round << ", node n" << i << " did not start:\n" << text;
        }
        for (const pid_t pid : pids) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
}

// A node killed outright: started again at once under its name, it is let
// in (its old connection is gone); killed and left dead, the other node
// takes its row away after its 10 s of silence.
TEST_F(PgClusterTest, AKilledNodeMayStartAgainAndADeadOneIsTakenAway)
{
    ASSERT_NO_FATAL_FAILURE(Start(a_));
    ASSERT_NO_FATAL_FAILURE(Start(b_));
    b_.process.Kill();
    ASSERT_NO_FATAL_FAILURE(Start(b_));
    Client bob(port_, nullptr, b_.address.c_str());
    bob.Connect("bob");
    EXPECT_TRUE(bob.Sync().empty());
    const auto killed = Clock::now();
    b_.process.Kill();
    const auto deadline = killed + std::chrono::seconds(25);
    while (Nodes() != "node-a" && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Nodes(), "node-a");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
    std::printf("a killed node's row was taken away after %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_GE(took, std::chrono::seconds(9)) << "a node is dead after 10 s of silence, not before";
    EXPECT_NE(a_.Events().find("node node-b has been silent for over 10 s"), std::string::npos) << a_.Events();
    EXPECT_EQ(a_.process.Stop(), 0);
}

// The next message frame the client gets, with how long it took to come.
std::optional<Delivered> NextMessage(Client& client, std::chrono::microseconds& took)
{
    const auto started = Clock::now();
    while (const auto frame = client.NextFrame()) {
        const std::vector<Delivered> messages = Messages({*frame});
        if (messages.empty()) continue;
        took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
        return messages.front();
    }
    return std::nullopt;
}

// A message stored through one node reaches its recipient's session on the
// other at once, woken by the commit's notification; a deletion there
// holds for both; and a message stored while the other node's listening
// connection was cut still arrives once it listens again.
TEST_F(PgClusterTest, AMessageThroughOneNodeReachesTheRecipientOnTheOther)
{
    ASSERT_NO_FATAL_FAILURE(Start(a_));
    ASSERT_NO_FATAL_FAILURE(Start(b_));
    Client alice(port_, nullptr, a_.address.c_str());
    alice.Connect("alice");
    alice.Sync();
    Client bob(port_, nullptr, b_.address.c_str());
    bob.Connect("bob");
    bob.Sync();

    constexpr int rounds = 20;
    std::vector<long long> latencies;
    std::int32_t lastId = 0;
    for (int i = 0; i < rounds; ++i) {
        const std::string text = "across #" + std::to_string(i);
        const auto sent = Clock::now();
        alice.Message("bob", text);
        std::chrono::microseconds took{};
        const std::optional<Delivered> got = NextMessage(bob, took);
        ASSERT_TRUE(got) << "not delivered across the nodes within 5 s: " << text;
        EXPECT_EQ(got->text, text);
        EXPECT_EQ(got->sender, "alice");
        lastId = got->id;
        latencies.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count());
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("cross-node delivery, sent through a, read at b, %d messages: median %.2f ms, max %.2f ms\n", rounds,
                static_cast<double>(latencies[rounds / 2]) / 1000, static_cast<double>(latencies.back()) / 1000);
    EXPECT_TRUE(alice.Sync().empty()) << "every one was answered as stored";

    // Deleted on b: gone for a as well.
    bob.Delete(lastId);
    EXPECT_TRUE(bob.Sync().empty());
    {
        Client bobOnA(port_, nullptr, a_.address.c_str());
        bobOnA.Connect("bob");
        const std::vector<Delivered> replayed = Messages(bobOnA.Sync());
        EXPECT_EQ(replayed.size(), std::size_t{rounds - 1});
        for (const Delivered& message : replayed) EXPECT_NE(message.id, lastId);
    }

    // b's listening connection cut: a message stored meanwhile arrives
    // once b listens again, read as a catch-up.
    EXPECT_EQ(cluster_.Query("memotak", "SELECT bool_and(pg_terminate_backend(pid)) FROM pg_stat_activity"
                                        " WHERE application_name='memotak-server listen node-b'"),
              "t");
    const auto cutTold = Clock::now() + std::chrono::seconds(5);
    while (b_.Events().find("stopped listening for other nodes' messages") == std::string::npos &&
           Clock::now() < cutTold) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    alice.Message("bob", "while b was deaf");
    std::chrono::microseconds took{};
    const std::optional<Delivered> caughtUp = NextMessage(bob, took);
    ASSERT_TRUE(caughtUp) << b_.Events();
    EXPECT_EQ(caughtUp->text, "while b was deaf");
    std::printf("a message stored while b did not listen arrived after %.0f ms\n",
                static_cast<double>(took.count()) / 1000);
    EXPECT_NE(b_.Events().find("listening for other nodes' messages again"), std::string::npos) << b_.Events();
    // And on from there, at once again.
    alice.Message("bob", "after the re-listen");
    const std::optional<Delivered> after = NextMessage(bob, took);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->text, "after the re-listen");
    EXPECT_TRUE(bob.Sync().empty()) << "nothing twice";
    EXPECT_EQ(a_.process.Stop(), 0);
    EXPECT_EQ(b_.process.Stop(), 0);
}

// The user list as the client sees it at that node, once it reads
// `expected` (or the last one read, after the patience).
std::string ListOnceItIs(Client& client, const std::string& expected, std::chrono::seconds patience)
{
    const auto deadline = Clock::now() + patience;
    do {
        client.Sync();
        if (client.userList() == expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < deadline);
    return client.userList();
}

// Waits until `condition` holds, for up to `patience`; how long it took, or
// nullopt when it did not.
std::optional<std::chrono::milliseconds> Within(std::chrono::milliseconds patience,
                                                const std::function<bool()>& condition)
{
    const auto started = Clock::now();
    while (!condition()) {
        if (Clock::now() - started > patience) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
}

// A user made, removed or put in a group at one node is known at the other
// within a second, without a restart: in its user list, as a recipient, in
// its groups; a user removed at one node loses its sessions at the other;
// and what changed while the other's listening connection was cut is read
// once it listens again.
TEST_F(PgClusterTest, TheDirectoryAndTheGroupsAreTheSameFromEveryNode)
{
    ASSERT_NO_FATAL_FAILURE(Start(a_));
    ASSERT_NO_FATAL_FAILURE(Start(b_));
    Client bob(port_, nullptr, b_.address.c_str());
    bob.Connect("bob");
    bob.Sync();
    const auto listedAtB = [&](const std::string& line) {
        return [&bob, line] {
            bob.Sync();
            return ("\n" + bob.userList() + "\n").find("\n" + line + "\n") != std::string::npos;
        };
    };
    const auto within = std::chrono::milliseconds(1500);
    struct Change {
        const char* what;
        std::function<void()> make;  // at node a
        std::string line;            // then in b's list
    };
    const Change changes[] = {
        {"users --add at a", [&] { EXPECT_EQ(Admin(a_, {"users", "--add", "carol"}).exitCode, 0); }, "0    carol"},
        {"a self-made user's first log-on at a",
         [&] {
             Client dave(port_, nullptr, a_.address.c_str());
             dave.Connect("dave");
             dave.Sync();
         },
         "0    dave"},
        {"group add at a", [&] { EXPECT_EQ(Admin(a_, {"group", "add", "sales"}).exitCode, 0); }, "0    @sales"},
        {"group members --add at a",
         [&] {
             EXPECT_EQ(Admin(a_, {"group", "members", "sales", "--add", "bob", "--add", "alice"}).exitCode, 0);
         },
         "1    @sales"},
    };
    for (const Change& change : changes) {
        change.make();
        const auto took = Within(within, listedAtB(change.line));
        ASSERT_TRUE(took) << change.what << ": no '" << change.line << "' in b's list:\n" << bob.userList() << "\n"
                          << b_.Events();
        std::printf("%s: known at b after %lld ms\n", change.what, static_cast<long long>(took->count()));
    }
    // b takes them as recipients: carol, and the group with its members
    // as a set them.
    bob.Message("carol", "to carol, made at a");
    bob.Message("@sales", "to the group made at a");
    EXPECT_TRUE(bob.Sync().empty()) << "refused at b";
    {
        Client alice(port_, nullptr, a_.address.c_str());
        alice.Connect("alice");
        const std::vector<Delivered> got = Messages(alice.Sync());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got.front().text, "[to @sales] to the group made at a");
    }

    // Removed at a, while logged on at b: its session at b is closed.
    Client carol(port_, nullptr, b_.address.c_str());
    carol.Connect("carol");
    EXPECT_EQ(Messages(carol.Sync()).size(), 1u);
    EXPECT_EQ(Admin(a_, {"users", "--remove", "carol"}).exitCode, 0);
    EXPECT_TRUE(carol.WaitClosed()) << "carol's session at b outlived her removal at a";
    EXPECT_TRUE(Within(within, [&] {
        bob.Sync();
        return bob.userList().find("carol") == std::string::npos;
    })) << bob.userList();

    // b deaf for a moment: a user made meanwhile is read when it listens again.
    EXPECT_EQ(cluster_.Query("memotak", "SELECT bool_and(pg_terminate_backend(pid)) FROM pg_stat_activity"
                                        " WHERE application_name='memotak-server listen node-b'"),
              "t");
    ASSERT_TRUE(Within(std::chrono::milliseconds(5000), [&] {
        return b_.Events().find("stopped listening for other nodes' messages") != std::string::npos;
    }));
    EXPECT_EQ(Admin(a_, {"users", "--add", "erin"}).exitCode, 0);
    EXPECT_TRUE(Within(std::chrono::milliseconds(5000), listedAtB("0    erin"))) << bob.userList();
    EXPECT_EQ(a_.process.Stop(), 0);
    EXPECT_EQ(b_.process.Stop(), 0);
}

// True while the client's session is open: it answers a request for the
// user list.
bool Answers(Client& client)
{
    client.Send(wire::BuildRequest(wire::RequestKind::UserList, "x", "TESTPC"));
    while (const auto frame = client.NextFrame()) {
        if (wire::ParseServerFrame(*frame).kind == wire::ServerFrame::Kind::UserList) return true;
    }
    return false;
}

// kick and error at one node reach the user's sessions at every node; the
// same order sent by another user of the database is ignored.
TEST_F(PgClusterTest, KickAndErrorAtOneNodeReachEveryNode)
{
    ASSERT_NO_FATAL_FAILURE(Start(a_));
    ASSERT_NO_FATAL_FAILURE(Start(b_));
    Client bob(port_, nullptr, b_.address.c_str());
    bob.Connect("bob");
    bob.Sync();
    ASSERT_TRUE(cluster_.Sql("memotak", "SELECT pg_notify('memotak_sessions', 'k626f62')")) << cluster_.error();
    ASSERT_TRUE(Within(std::chrono::milliseconds(5000), [&] {
        return b_.Events().find("which is no node's: ignored") != std::string::npos;
    })) << b_.Events();
    EXPECT_TRUE(Answers(bob)) << "kicked by a notification of someone's";
    const CliResult told = Admin(a_, {"error", "--to", "bob", "the server restarts at noon"});
    EXPECT_EQ(told.exitCode, 0) << told.errors;
    const auto frame = bob.NextFrame();
    ASSERT_TRUE(frame) << "no error box at b";
    EXPECT_EQ(*frame + Bytes("[ETX]"), wire::BuildErrorFrame("the server restarts at noon"));
    const CliResult kicked = Admin(a_, {"kick", "--to", "bob"});
    EXPECT_EQ(kicked.exitCode, 0) << kicked.errors;
    EXPECT_TRUE(bob.WaitClosed()) << "bob's session at b was not kicked from a";
    EXPECT_NE(b_.Events().find("kicked by the administrator at another server"), std::string::npos) << b_.Events();
    EXPECT_EQ(a_.process.Stop(), 0);
    EXPECT_EQ(b_.process.Stop(), 0);
}

// The sweep (purge and expiry) runs on one node of the cluster: the first
// started holds it, the second, started while messages and a user are
// due, leaves them alone; once the holder is killed, the other takes the
// schedule within seconds and does the work, once.
TEST_F(PgClusterTest, TheSweepRunsOnOneNodeAndMovesWhenItDies)
{
    ASSERT_NO_FATAL_FAILURE(Start(a_));
    EXPECT_NE(a_.Events().find("node node-a runs the schedule"), std::string::npos) << a_.Events();
    const std::string month = "(extract(epoch FROM now())::bigint - 30 * 86400)";
    ASSERT_TRUE(cluster_.Sql("memotak", "INSERT INTO messages SELECT 1000000 + i, 1000000 + i, 'alice', 'bob',"
                                        " '2026-12-01 10:00:00', 'old', " + month +
                                            " FROM generate_series(1, 3) i")) << cluster_.error();
    ASSERT_TRUE(cluster_.Sql("memotak", "INSERT INTO users VALUES('ghost', true, 0, false)")) << cluster_.error();
    ASSERT_NO_FATAL_FAILURE(Start(b_));
    const auto due = [&] {
        return cluster_.Query("memotak", "SELECT (SELECT count(*) FROM messages WHERE seq > 1000000) ||"
                                         " ',' || (SELECT count(*) FROM users WHERE name='ghost')").value_or("?");
    };
    EXPECT_EQ(due(), "3,1") << "b, which does not hold the schedule, swept at its start";
    EXPECT_EQ(b_.Events().find("runs the schedule"), std::string::npos) << b_.Events();

    const auto killed = Clock::now();
    a_.process.Kill();
    const auto took = Within(std::chrono::milliseconds(10000), [&] { return due() == "0,0"; });
    ASSERT_TRUE(took) << due() << "\n" << b_.Events();
    std::printf("the sweep moved to b and was done %lld ms after a's kill -9\n", static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()));
    const auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(b_.Events(), "node node-b runs the schedule"), 1u) << b_.Events();
    EXPECT_EQ(count(b_.Events(), "purged 3 messages"), 1u) << b_.Events();
    EXPECT_EQ(count(b_.Events(), "user 'ghost' expired"), 1u) << b_.Events();
    // a, started again, finds the schedule held.
    ASSERT_NO_FATAL_FAILURE(Start(a_));
    EXPECT_EQ(count(a_.Events(), "node node-a runs the schedule"), 1u) << "only its first start took it";
    EXPECT_EQ(a_.process.Stop(), 0);
    EXPECT_EQ(b_.process.Stop(), 0);
}

// A node stopped (SIGSTOP) in the middle of a turn holds the counters' row
// lock that every node's writing turn needs: after a few seconds its
// connection is ended and the other node stores again, well before its
// own lock_timeout would have refused its senders; the stopped node, once
// it runs again, tells its client the turn was lost.
TEST_F(PgClusterTest, ANodeStoppedInATurnHoldsTheOthersUpForSecondsOnly)
{
    ASSERT_NO_FATAL_FAILURE(Start(a_));
    ASSERT_NO_FATAL_FAILURE(Start(b_));
    Client alice(port_, nullptr, b_.address.c_str());
    alice.Connect("alice");
    alice.Sync();
    // The test holds the users table, so that a's turn that makes a new
    // user stands, its counters' lock taken, waiting for it.
    PGconn* holder = PQconnectdb(cluster_.Uri().c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
    PQclear(PQexec(holder, "BEGIN; LOCK TABLE users IN EXCLUSIVE MODE"));
    Client newcomer(port_, nullptr, a_.address.c_str());
    newcomer.Connect("newcomer");
    const std::string aBackend =
        cluster_.Query("memotak", "SELECT backend FROM nodes WHERE name='node-a'").value_or("0");
    ASSERT_TRUE(Within(std::chrono::milliseconds(5000), [&] {
        return cluster_.Query("memotak", "SELECT wait_event_type FROM pg_stat_activity WHERE pid=" + aBackend) ==
               "Lock";
    })) << "a's turn never waited for the users table";
    kill(a_.process.pid(), SIGSTOP);
    PQclear(PQexec(holder, "COMMIT"));
    PQfinish(holder);

    const auto sent = Clock::now();
    alice.Message("bob", "while a stands still");
    const std::vector<std::string> answer = alice.Sync();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    std::printf("b stored again %lld ms after a stopped in its turn\n", static_cast<long long>(took.count()));
    EXPECT_TRUE(answer.empty()) << "b refused: " << (answer.empty() ? "" : answer.front());
    EXPECT_LT(took, std::chrono::seconds(8)) << "b waited on a's lock as long as its own lock_timeout";
    kill(a_.process.pid(), SIGCONT);
    // Told that it is not logged on (after, maybe, that its inbox could
    // not be read: the log-on's turn is gone with a's connection).
    const std::string notLoggedOn = wire::BuildErrorFrame("Not logged on: the server cannot write its user directory");
    std::vector<std::string> told;
    while (const auto frame = newcomer.NextFrame(std::chrono::seconds(10))) {
        told.push_back(*frame + Bytes("[ETX]"));
        if (told.back() == notLoggedOn || told.size() == 3) break;
    }
    ASSERT_FALSE(told.empty()) << a_.Events();
    EXPECT_EQ(told.back(), notLoggedOn);
    EXPECT_TRUE(Within(std::chrono::milliseconds(5000), [&] {
        return a_.Events().find("connected to the database again") != std::string::npos;
    })) << a_.Events();
    EXPECT_EQ(a_.process.Stop(), 0);
    EXPECT_EQ(b_.process.Stop(), 0);
}

// The sessions per user count the sessions at every node: a log-on at one
// node beyond the cap closes the oldest at the other; and log-ons at both
// nodes at once, more than the cap, leave no more than the cap open.
TEST_F(PgClusterTest, SessionsPerUserCountTheSessionsOfEveryNode)
{
    extra_ = {"--max-sessions-per-user", "2"};
    ASSERT_NO_FATAL_FAILURE(Start(a_));
    ASSERT_NO_FATAL_FAILURE(Start(b_));
    Client first(port_, nullptr, b_.address.c_str());
    first.Connect("bob");
    first.Sync();
    Client second(port_, nullptr, b_.address.c_str());
    second.Connect("bob");
    second.Sync();
    Client third(port_, nullptr, a_.address.c_str());
    third.Connect("bob");
    third.Sync();
    EXPECT_TRUE(first.WaitClosed()) << "bob's oldest session, at b, outlived a third one at a\n" << b_.Events();
    EXPECT_TRUE(Answers(second));
    EXPECT_TRUE(Answers(third));

    // Six log-ons of alice, three at each node, sent at once.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<Client>(port_, nullptr, (i % 2 == 0 ? a_ : b_).address.c_str()));
    }
    for (auto& client : clients) client->Connect("alice");
    const auto open = [&] {
        int count = 0;
        for (auto& client : clients) count += Answers(*client) ? 1 : 0;
        return count;
    };
    // The sessions go as the nodes hear of each other's log-ons; what is
    // open only ever shrinks.
    EXPECT_TRUE(Within(std::chrono::milliseconds(5000), [&] { return open() <= 2; }))
        << a_.Events() << b_.Events();
    EXPECT_TRUE(Within(std::chrono::milliseconds(3000), [&] {
        return cluster_.Query("memotak", "SELECT sum(sessions) FROM presence WHERE name='alice'") == "2";
    })) << "the presence of every node counts alice's 2 sessions";
    EXPECT_EQ(open(), 2) << "no more closed than the cap asks";
    EXPECT_EQ(a_.process.Stop(), 0);
    EXPECT_EQ(b_.process.Stop(), 0);
}

// The error frames that came before the user list's answer.
std::vector<std::string> Refusals(Client& client)
{
    std::vector<std::string> texts;
    for (const std::string& frame : client.Sync()) {
        const wire::ServerFrame parsed = wire::ParseServerFrame(frame);
        if (parsed.kind == wire::ServerFrame::Kind::Error) texts.emplace_back(parsed.errorText);
    }
    return texts;
}

// The message rates per user and per address, and the new users per
// address, count what every node let through: what a sender used up at
// one node is not to be had again at the other.
TEST_F(PgClusterTest, TheRatesCountWhatEveryNodeLetThrough)
{
    extra_ = {"--user-messages-per-minute", "10", "--address-messages-per-minute", "15", "--self-made-users-per-hour",
              "2", "--user", "carol"};
    ASSERT_NO_FATAL_FAILURE(Start(a_));
    ASSERT_NO_FATAL_FAILURE(Start(b_));
    Client bob(port_, nullptr, b_.address.c_str());
    bob.Connect("bob");
    bob.Sync();
    Client aliceOnA(port_, nullptr, a_.address.c_str());
    aliceOnA.Connect("alice");
    aliceOnA.Sync();
    for (int i = 0; i < 10; ++i) aliceOnA.Message("bob", "through a #" + std::to_string(i));
    EXPECT_TRUE(Refusals(aliceOnA).empty()) << "ten a minute at one node";
    // Once bob, at b, has the tenth, b has heard of them.
    std::chrono::microseconds took{};
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(NextMessage(bob, took)) << i;

    struct Row {
        const char* what;
        const char* user;
        int sent;  // at b, after a's ten
        int stored;
        std::string refusal;
    };
    const Row rows[] = {
        {"alice's own rate, used up at a", "alice", 1, 0, "Message not stored: too many messages, wait a minute"},
        {"the address's rate, two thirds used at a", "carol", 6, 5,
         "Message not stored: too many messages from this computer, wait a minute"},
    };
    for (const Row& row : rows) {
        Client sender(port_, nullptr, b_.address.c_str());
        sender.Connect(row.user);
        sender.Sync();
        for (int i = 0; i < row.sent; ++i) sender.Message("bob", std::string(row.what) + " #" + std::to_string(i));
        const std::vector<std::string> refused = Refusals(sender);
        EXPECT_EQ(refused.size(), static_cast<std::size_t>(row.sent - row.stored)) << row.what;
        for (const std::string& text : refused) EXPECT_EQ(text, row.refusal) << row.what;
    }

    // Two new users from this address at a, the third at b is refused.
    for (const char* name : {"new1", "new2"}) {
        Client newcomer(port_, nullptr, a_.address.c_str());
        newcomer.Connect(name);
        newcomer.Sync();
    }
    ASSERT_TRUE(Within(std::chrono::milliseconds(3000), [&] {
        bob.Sync();
        return bob.userList().find("new2") != std::string::npos;
    })) << bob.userList();
    Client third(port_, nullptr, b_.address.c_str());
    third.Connect("new3");
    const auto frame = third.NextFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame + Bytes("[ETX]"), wire::BuildErrorFrame("Too many new users from this address: try again later"));
    EXPECT_EQ(a_.process.Stop(), 0);
    EXPECT_EQ(b_.process.Stop(), 0);
}

// The inbox limit and the store quota count what every node stored: an
// inbox filled through one node is full at the other, and emptied at the
// other it takes messages again at the first; a sender's share used up at
// one node is used up at the other.
TEST_F(PgClusterTest, TheQuotasCountWhatEveryNodeStored)
{
    extra_ = {"--max-inbox", "3", "--max-user-store-bytes", "3000", "--user", "carol"};
    ASSERT_NO_FATAL_FAILURE(Start(a_));
    ASSERT_NO_FATAL_FAILURE(Start(b_));
    Client bob(port_, nullptr, b_.address.c_str());
    bob.Connect("bob");
    bob.Sync();
    Client carolOnA(port_, nullptr, a_.address.c_str());
    carolOnA.Connect("carol");
    carolOnA.Sync();
    for (int i = 0; i < 3; ++i) carolOnA.Message("bob", "fills bob's inbox #" + std::to_string(i));
    EXPECT_TRUE(Refusals(carolOnA).empty());
    std::chrono::microseconds took{};
    std::int32_t last = 0;
    for (int i = 0; i < 3; ++i) {
        const auto got = NextMessage(bob, took);
        ASSERT_TRUE(got) << i;
        last = got->id;
    }
    Client carolOnB(port_, nullptr, b_.address.c_str());
    carolOnB.Connect("carol");
    carolOnB.Sync();
    carolOnB.Message("bob", "one more, through b");
    EXPECT_EQ(Refusals(carolOnB), std::vector<std::string>{"Inbox full"}) << "filled through a";
    bob.Delete(last);
    bob.Sync();
    carolOnA.Message("bob", "after bob deleted one at b");
    EXPECT_EQ(Refusals(carolOnA), std::vector<std::string>{}) << "a still counted the deleted one";
    ASSERT_TRUE(NextMessage(bob, took));

    // alice's share: 3000 bytes, a 1000-byte text holds 1256.
    const std::string text(1000, 'x');
    Client aliceOnA(port_, nullptr, a_.address.c_str());
    aliceOnA.Connect("alice");
    aliceOnA.Sync();
    Client carol(port_, nullptr, b_.address.c_str());
    carol.Connect("carol");
    carol.Sync();
    aliceOnA.Message("carol", text);
    aliceOnA.Message("carol", text);
    EXPECT_TRUE(Refusals(aliceOnA).empty());
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(NextMessage(carol, took)) << i;
    Client aliceOnB(port_, nullptr, b_.address.c_str());
    aliceOnB.Connect("alice");
    aliceOnB.Sync();
    aliceOnB.Message("carol", text);
    EXPECT_EQ(Refusals(aliceOnB),
              std::vector<std::string>{"Message not stored: your messages fill your share of the server"})
        << "2512 bytes held through a";
    EXPECT_EQ(a_.process.Stop(), 0);
    EXPECT_EQ(b_.process.Stop(), 0);
}

// The directory's bounds hold for the users of every node: self-made users
// (half the directory at most) made at both nodes at once, more than fit,
// are made only as far as the store has room.
TEST_F(PgClusterTest, TheDirectoryBoundsHoldForTheWholeCluster)
{
    // alice and bob, and room for two self-made users.
    extra_ = {"--max-users", "4"};
    ASSERT_NO_FATAL_FAILURE(Start(a_));
    ASSERT_NO_FATAL_FAILURE(Start(b_));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<Client>(port_, nullptr, (i % 2 == 0 ? a_ : b_).address.c_str()));
    }
    for (int i = 0; i < 6; ++i) clients[i]->Connect("guest" + std::to_string(i));
    int made = 0, refused = 0;
    for (auto& client : clients) {
        // A user made answers with the list, one refused first says why.
        client->Send(wire::BuildRequest(wire::RequestKind::UserList, "x", "TESTPC"));
        const auto frame = client->NextFrame();
        ASSERT_TRUE(frame);
        const wire::ServerFrame parsed = wire::ParseServerFrame(*frame);
        if (parsed.kind == wire::ServerFrame::Kind::Error) {
            EXPECT_EQ(parsed.errorText, "User directory full");
            ++refused;
        } else {
            ++made;
        }
    }
    std::printf("%d made, %d refused\n", made, refused);
    EXPECT_EQ(cluster_.Query("memotak", "SELECT count(*) FROM users WHERE self_made"), "2");
    EXPECT_EQ(refused, 4);
    EXPECT_EQ(a_.process.Stop(), 0);
    EXPECT_EQ(b_.process.Stop(), 0);
}

// Who is logged on is the same from every node, the everyone group's count
// too; a node killed outright takes its sessions off the others' lists
// within 10 s.
TEST_F(PgClusterTest, TheUserListIsTheSameFromEveryNode)
{
    ASSERT_NO_FATAL_FAILURE(Start(a_));
    ASSERT_NO_FATAL_FAILURE(Start(b_));
    Client alice(port_, nullptr, a_.address.c_str());
    alice.Connect("alice");
    alice.Sync();
    EXPECT_EQ(alice.userList(), "1    @everyone\n1    alice\n0    bob");
    Client bob(port_, nullptr, b_.address.c_str());
    bob.Connect("bob");
    const std::string both = "2    @everyone\n1    alice\n1    bob";
    EXPECT_EQ(ListOnceItIs(bob, both, std::chrono::seconds(5)), both) << "alice, logged on at a, seen from b";
    EXPECT_EQ(ListOnceItIs(alice, both, std::chrono::seconds(5)), both) << "bob, logged on at b, seen from a";
    {
        // Two computers of bob's, one on each node.
        Client bobOnA(port_, nullptr, a_.address.c_str());
        bobOnA.Connect("bob");
        const std::string twice = "2    @everyone\n1    alice\n2    bob";
        EXPECT_EQ(ListOnceItIs(bob, twice, std::chrono::seconds(5)), twice);
    }
    EXPECT_EQ(ListOnceItIs(bob, both, std::chrono::seconds(5)), both) << "the second one gone again";

    const auto killed = Clock::now();
    b_.process.Kill();
    const std::string alone = "1    @everyone\n1    alice\n0    bob";
    EXPECT_EQ(ListOnceItIs(alice, alone, std::chrono::seconds(15)), alone);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
    std::printf("a killed node's sessions left the other's list after %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(a_.process.Stop(), 0);
}

}  // namespace

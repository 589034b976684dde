// Two real servers (nodes) on one PostgreSQL database, each test on a
// private cluster of its own: the nodes on 127.0.0.2 and 127.0.0.3, on the
// same port, a client on each.
#include <algorithm>
#include <cstdio>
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
        return {"--database", cluster_.Uri(), "--node", node.name, "--listen", node.address, "--port",
                std::to_string(port), "--admin-socket", node.dir.File("admin.sock"), "--user", "alice", "--user",
                "bob"};
    }
    // Starts the node; the first takes a free port, the second the same.
    void Start(Node& node)
    {
        ASSERT_NO_FATAL_FAILURE(node.process.Start(Options(node, port_), node.dir.File("events")));
        port_ = node.process.port();
    }
    std::string Nodes()
    {
        return cluster_.Query("memotak", "SELECT string_agg(name, ',' ORDER BY name) FROM nodes").value_or("?");
    }

    PgCluster cluster_;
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

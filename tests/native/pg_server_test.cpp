// The real binary on the PostgreSQL store, each test on a private cluster
// of its own: what it refuses at its start, several hosts, a kill -9 and a
// restart, and the database server stopped while it serves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "PgCluster.h"
#include "ServerHarness.h"

namespace {

using namespace server_harness;
using pg_cluster::PgCluster;

const std::string notStored = "Message not stored: the server cannot write it";
const std::string notDeleted = "Message not deleted: the server cannot write it";

class PgServerTest : public ServerFixture {
protected:
    void SetUp() override
    {
        MEMOTAK_NEED_POSTGRES();
        ASSERT_TRUE(cluster_.Start()) << cluster_.error();
    }
    // The server on the cluster's database; the options after it win.
    void StartOnPostgres(std::vector<std::string> extra = {})
    {
        extra.insert(extra.begin(), {"--database", cluster_.Uri()});
        ASSERT_NO_FATAL_FAILURE(StartServer(extra));
    }
    std::string Events() const
    {
        std::string text;
        for (const std::string& line : FileLines(dir_.File("events"))) text += line + "\n";
        return text;
    }

    PgCluster cluster_;
};

std::vector<std::string> Errors(const std::vector<std::string>& frames)
{
    std::vector<std::string> errors;
    for (const std::string& frame : frames) {
        const wire::ServerFrame parsed = wire::ParseServerFrame(frame);
        if (parsed.kind == wire::ServerFrame::Kind::Error) errors.emplace_back(parsed.errorText);
    }
    return errors;
}

TEST_F(PgServerTest, StartRefusesADatabaseItCannotUse)
{
    ASSERT_NO_FATAL_FAILURE(StartOnPostgres());  // holds the database "memotak" from now on
    for (const char* sql : {"CREATE DATABASE foreign_db", "CREATE DATABASE future", "CREATE DATABASE readonly",
                            "CREATE DATABASE noschema"}) {
        ASSERT_TRUE(cluster_.Sql("postgres", sql)) << cluster_.error();
    }
    ASSERT_TRUE(cluster_.Sql("foreign_db", "CREATE TABLE accounts(id integer PRIMARY KEY)")) << cluster_.error();
    ASSERT_TRUE(cluster_.Sql("future", "CREATE TABLE memotak_migrations(version integer PRIMARY KEY,"
                                       " applied_at timestamptz NOT NULL DEFAULT now());"
                                       " INSERT INTO memotak_migrations(version) VALUES (1), (2), (99)"))
        << cluster_.error();
    ASSERT_TRUE(cluster_.Sql("postgres", "ALTER DATABASE readonly SET default_transaction_read_only=on"));
    const std::string host = "127.0.0.1:" + std::to_string(cluster_.port());
    const std::string nobodyListens = "127.0.0.1:" + std::to_string(pg_cluster::FreePort());
    const struct {
        std::string database;
        int exitCode;
        const char* says;
    } cases[] = {
        {cluster_.Uri(), 4, "in use by another server"},
        {"postgresql://memotak@" + host + "/foreign_db", 5, "has tables, but no memotak_migrations"},
        {"postgresql://memotak@" + host + "/future", 5, "of version 99, which this server does not know"},
        {"postgresql://memotak@" + host + "/readonly", 3, "takes no writes"},
        {"postgresql://memotak:s3cret-word@" + nobodyListens + "/memotak", 7, "cannot reach database"},
        {"postgresql://memotak@" + host + "/noschema?password=s3cret-word&options=-c%20search_path%3Dnone", 3,
         "no schema to keep the tables in"},
    };
    for (const auto& c : cases) {
        const CliResult result = RunCli({"serve", "--port", "0", "--database", c.database});
        EXPECT_EQ(result.exitCode, c.exitCode) << c.database << ": " << result.errors;
        EXPECT_NE(result.errors.find(c.says), std::string::npos) << result.errors;
        EXPECT_EQ(result.errors.find("s3cret-word"), std::string::npos) << "the password in the log: " << result.errors;
    }
    // The foreign database is left as it was.
    EXPECT_EQ(cluster_.Query("foreign_db", "SELECT count(*) FROM pg_tables WHERE schemaname='public'"), "1");
    EXPECT_EQ(server_.Stop(), 0);
}

// libpq tries the hosts in turn and takes the first that takes writes: a
// standby (here a server that takes no writes) and a dead one are passed.
TEST_F(PgServerTest, SeveralHostsFindTheOneThatTakesWrites)
{
    PgCluster readOnly;
    ASSERT_TRUE(readOnly.Start()) << readOnly.error();
    ASSERT_TRUE(readOnly.Sql("postgres", "ALTER SYSTEM SET default_transaction_read_only=on"));
    ASSERT_TRUE(readOnly.Sql("postgres", "SELECT pg_reload_conf()"));
    ASSERT_TRUE(Eventually([&] { return readOnly.Query("memotak", "SHOW transaction_read_only") == "on"; }));
    const std::string uri = "postgresql://memotak:s3cret-word@127.0.0.1:" + std::to_string(readOnly.port()) +
                            ",127.0.0.1:" + std::to_string(pg_cluster::FreePort()) + ",127.0.0.1:" +
                            std::to_string(cluster_.port()) + "/memotak?target_session_attrs=read-write";
    ASSERT_NO_FATAL_FAILURE(StartServer({"--database", uri, "--user", "alice"}));
    Client bob(server_.port());
    bob.Connect("bob");
    bob.Message("alice", "through the writable one");
    EXPECT_TRUE(bob.Sync().empty());
    EXPECT_EQ(cluster_.Query("memotak", "SELECT count(*) FROM messages"), "1");
    EXPECT_EQ(readOnly.Query("memotak", "SELECT count(*) FROM pg_tables WHERE schemaname='public'"), "0");
    EXPECT_TRUE(EventLogged("database postgresql://memotak:***@127.0.0.1:"));
    EXPECT_EQ(Events().find("s3cret-word"), std::string::npos) << Events();
    EXPECT_EQ(server_.Stop(), 0);
}

// A client that sends a burst and then asks for the user list may take the
// list as word that the burst was handled: nothing it sent before may be
// lost once the list is there, not even to a kill at that very moment.
TEST_F(PgServerTest, EverythingAnsweredSurvivesAKillAndARestart)
{
    constexpr int burst = 1000;
    const std::vector<std::string> options =
        WithoutFloodLimits({"--requests-per-second", "0", "--max-inbox", "100000", "--user", "alice"});
    ASSERT_NO_FATAL_FAILURE(StartOnPostgres(options));
    Client alice(server_.port());
    alice.Connect("alice");
    alice.Sync();
    Client bob(server_.port());
    bob.Connect("bob");
    bob.Message("alice", "seen before the kill");
    const auto seen = alice.NextFrame();
    ASSERT_TRUE(seen);
    EXPECT_EQ(wire::ParseServerFrame(*seen).text, "seen before the kill");
    std::string bytes;
    for (int i = 0; i < burst; ++i) {
        bytes += wire::BuildRequest(wire::RequestKind::Message, "bob", "TESTPC", "alice", "#" + std::to_string(i));
    }
    bytes += wire::BuildRequest(wire::RequestKind::UserList, "bob", "TESTPC");
    bob.Send(bytes);
    bool answered = false;
    while (const auto frame = bob.NextFrame()) {
        if (wire::ParseServerFrame(*frame).kind == wire::ServerFrame::Kind::UserList) {
            answered = true;
            break;
        }
    }
    server_.Kill();  // the moment the answer is there
    ASSERT_TRUE(answered) << "no user list";

    ASSERT_NO_FATAL_FAILURE(StartOnPostgres(options));
    Client again(server_.port());
    again.Connect("alice");
    std::set<std::string> texts;
    while (texts.size() < burst + 1) {
        const auto frame = again.NextFrame();
        if (!frame) break;
        texts.insert(std::string(wire::ParseServerFrame(*frame).text));
    }
    EXPECT_EQ(texts.size(), std::size_t{burst + 1}) << "messages lost to the kill";
    EXPECT_TRUE(texts.contains("seen before the kill"));
    // New ids start above every stored one.
    Client bobAgain(server_.port());
    bobAgain.Connect("bob");
    bobAgain.Message("alice", "after the restart");
    EXPECT_TRUE(bobAgain.Sync().empty());
    const auto next = again.NextFrame();
    ASSERT_TRUE(next);
    EXPECT_EQ(wire::ParseServerFrame(*next).messageId, burst + 2);
    EXPECT_EQ(server_.Stop(), 0);
}

// The database server stopped for a few seconds while a burst runs: what
// cannot be stored is refused with an error frame, the server carries on,
// writes again once the database is back, and everything it answered (each
// message a reader got) is there after a restart.
TEST_F(PgServerTest, DatabaseStoppedForSecondsIsToldAndRecoveredFromWithNothingAnsweredLost)
{
    const std::vector<std::string> options =
        WithoutFloodLimits({"--requests-per-second", "0", "--max-inbox", "100000", "--user", "alice"});
    ASSERT_NO_FATAL_FAILURE(StartOnPostgres(options));
    Client alice(server_.port());
    alice.Connect("alice");
    alice.Sync();
    Client bob(server_.port());
    bob.Connect("bob");
    bob.Message("alice", "before");
    const auto before = alice.NextFrame();
    ASSERT_TRUE(before);
    const std::int32_t beforeId = wire::ParseServerFrame(*before).messageId;

    // A burst from carol that runs across the outage.
    Client carol(server_.port());
    carol.Connect("carol");
    carol.Sync();
    std::atomic<bool> stop{false};
    std::thread burst([&] {
        for (int i = 0; i < 100000 && !stop; ++i) {
            carol.Message("alice", "burst #" + std::to_string(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::set<std::string> delivered;
    std::vector<std::string> aliceTold;
    // What alice gets for `patience`, however much keeps coming.
    const auto take = [&](std::chrono::milliseconds patience) {
        const auto until = Clock::now() + patience;
        while (const auto frame = alice.NextFrame(std::chrono::milliseconds(MillisecondsLeft(until)))) {
            const wire::ServerFrame parsed = wire::ParseServerFrame(*frame);
            if (parsed.kind == wire::ServerFrame::Kind::Message) delivered.emplace(parsed.text);
            if (parsed.kind == wire::ServerFrame::Kind::Error) aliceTold.emplace_back(parsed.errorText);
        }
    };
    take(std::chrono::milliseconds(200));
    ASSERT_FALSE(delivered.empty()) << "the burst does not get through";

    ASSERT_TRUE(cluster_.Stop()) << cluster_.error();
    const auto stopped = Clock::now();
    // Refused while it is down, each told; a deletion too.
    bob.Message("alice", "while stopped");
    EXPECT_EQ(Errors(bob.Sync()), std::vector<std::string>{notStored});
    alice.Delete(beforeId);
    take(std::chrono::milliseconds(100));
    EXPECT_EQ(aliceTold, std::vector<std::string>{notDeleted});
    EXPECT_TRUE(EventLogged("lost the connection to the database"));
    // Down for a few seconds, with bob's messages refused all along.
    while (Clock::now() - stopped < std::chrono::seconds(3)) {
        bob.Message("alice", "while stopped");
        EXPECT_EQ(Errors(bob.Sync()), std::vector<std::string>{notStored});
        take(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(cluster_.Start()) << cluster_.error();

    // Back: the next messages are stored and delivered.
    bool through = false;
    for (int attempt = 0; attempt < 100 && !through; ++attempt) {
        bob.Message("alice", "after " + std::to_string(attempt));
        through = Errors(bob.Sync()).empty();
        if (!through) take(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(through) << "the server never wrote again";
    EXPECT_TRUE(EventLogged("connected to the database again"));
    stop = true;
    burst.join();
    carol.Sync();
    take(std::chrono::milliseconds(300));
    EXPECT_TRUE(std::any_of(delivered.begin(), delivered.end(),
                            [](const std::string& text) { return text.starts_with("after "); }));
    ASSERT_EQ(server_.Stop(), 0);

    // Everything a reader got is stored; "before", whose deletion was
    // refused, is still there; nothing of bob's refused messages is.
    ASSERT_NO_FATAL_FAILURE(StartOnPostgres(options));
    Client again(server_.port());
    again.Connect("alice");
    std::set<std::string> stored;
    while (const auto frame = again.NextFrame(std::chrono::milliseconds(500))) {
        stored.emplace(wire::ParseServerFrame(*frame).text);
    }
    EXPECT_TRUE(stored.contains("before"));
    EXPECT_FALSE(stored.contains("while stopped"));
    for (const std::string& text : delivered) EXPECT_TRUE(stored.contains(text)) << "answered and lost: " << text;
    EXPECT_EQ(server_.Stop(), 0);
}

// The database away, its URI naming a second host that takes the TCP
// connection and then never answers: the attempts to connect again must not
// hold the other clients up, who only ask for the user list.
TEST_F(PgServerTest, UnansweringHostWhileTheDatabaseIsAwayDoesNotHoldOtherClientsUp)
{
    // Listens and never accepts: the kernel completes the handshake, and
    // nothing ever reads what libpq sends.
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent, 64), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string uri = "postgresql://memotak@127.0.0.1:" + std::to_string(cluster_.port()) + ",127.0.0.1:" +
                            std::to_string(ntohs(address.sin_port)) + "/memotak";
    ASSERT_NO_FATAL_FAILURE(
        StartServer(WithoutFloodLimits({"--database", uri, "--requests-per-second", "0", "--user", "alice"})));
    Client alice(server_.port());
    alice.Connect("alice");
    alice.Sync();
    Client bob(server_.port());
    bob.Connect("bob");
    bob.Message("alice", "before");
    EXPECT_TRUE(Errors(bob.Sync()).empty());

    ASSERT_TRUE(cluster_.Stop()) << cluster_.error();
    // Bob keeps writing, each of his messages a reason to try the database
    // again; alice only asks for the user list.
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            bob.Message("alice", "while away #" + std::to_string(i));
            refused += static_cast<int>(Errors(bob.Sync()).size());
        }
    });
    Clock::duration worst{};
    const auto stopped = Clock::now();
    while (Clock::now() - stopped < std::chrono::seconds(5)) {
        const auto asked = Clock::now();
        alice.Sync();
        worst = std::max(worst, Clock::now() - asked);
    }
    stop = true;
    writer.join();
    std::printf("worst user-list round trip while the database was away: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()));
    EXPECT_GT(refused, 0) << "bob's messages were not refused while the database was away";
    EXPECT_LT(worst, std::chrono::seconds(1)) << "the attempts to reach the database held the other clients up";

    // Back: written again, through the first host.
    ASSERT_TRUE(cluster_.Start()) << cluster_.error();
    bool through = false;
    for (int attempt = 0; attempt < 200 && !through; ++attempt) {
        bob.Message("alice", "after " + std::to_string(attempt));
        through = Errors(bob.Sync()).empty();
        if (!through) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reconnect's pace
    }
    EXPECT_TRUE(through) << "the server never wrote again";
    EXPECT_TRUE(EventLogged("connected to the database again"));
    EXPECT_EQ(server_.Stop(), 0);
    close(silent);
}

// The first host of the URI gone silent (a machine off the network: it
// answers nothing), the database on the second, asking for a password as a
// database on the network does (a handshake of a few round trips): a node
// that nobody writes to, whose connections are cut, makes both again by
// itself, its connection and its listening one, within a few of its
// once-a-second attempts.
TEST_F(PgServerTest, IdleNodeConnectsAgainPastASilentFirstHost)
{
    ASSERT_TRUE(cluster_.Sql("postgres", "ALTER ROLE memotak PASSWORD 'a-pass-word'")) << cluster_.error();
    {
        std::ofstream hba(cluster_.dir() + "/data/pg_hba.conf", std::ios::trunc);
        hba << "local all all trust\nhost all all 127.0.0.1/32 scram-sha-256\n";
    }
    // The server (a child) and the test's own queries give it.
    setenv("PGPASSWORD", "a-pass-word", 1);
    ASSERT_TRUE(cluster_.Sql("postgres", "SELECT pg_reload_conf()")) << cluster_.error();
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent, 64), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string uri = "postgresql://memotak@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                            ",127.0.0.1:" + std::to_string(cluster_.port()) + "/memotak";
    ASSERT_NO_FATAL_FAILURE(StartServer({"--database", uri, "--node", "idle"}));
    const auto listening = [&] {
        return cluster_.Query("memotak", "SELECT count(*) FROM pg_stat_activity"
                                         " WHERE application_name='memotak-server listen idle'") == "1";
    };
    const auto started = Clock::now();
    while (!listening() && Clock::now() - started < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(listening()) << "the node never listened\n" << Events();
    ASSERT_EQ(cluster_.Query("memotak", "SELECT bool_and(pg_terminate_backend(pid)) FROM pg_stat_activity"
                                        " WHERE application_name LIKE 'memotak-server%'"),
              "t");
    const auto cut = Clock::now();
    const auto connectedAgain = [&] {
        const std::string events = Events();
        return events.find("connected to the database again") != std::string::npos &&
               events.find("listening for other nodes' messages again") != std::string::npos && listening();
    };
    while (!connectedAgain() && Clock::now() - cut < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(connectedAgain()) << Events();
    std::printf("connected again %lld ms after the cut\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cut).count()));
    EXPECT_EQ(server_.Stop(), 0);
    unsetenv("PGPASSWORD");
    close(silent);
}

// A primary with a synchronous standby, the server given both hosts: the
// primary goes, the standby is promoted, and the server finds it by itself,
// with everything it had answered.
TEST_F(PgServerTest, PromotedStandbyIsFoundAndHoldsEverythingAnswered)
{
    PgCluster standby;
    ASSERT_TRUE(standby.StartStandbyOf(cluster_)) << standby.error();
    // Synchronous: a commit returns once the standby has it too.
    ASSERT_TRUE(cluster_.Sql("postgres", "ALTER SYSTEM SET synchronous_standby_names='*'")) << cluster_.error();
    ASSERT_TRUE(cluster_.Sql("postgres", "SELECT pg_reload_conf()"));
    ASSERT_TRUE(Eventually([&] {
        return cluster_.Query("postgres", "SELECT count(*) FROM pg_stat_replication WHERE sync_state='sync'") == "1";
    })) << "the standby never became synchronous";
    const std::string uri = "postgresql://memotak@127.0.0.1:" + std::to_string(cluster_.port()) + ",127.0.0.1:" +
                            std::to_string(standby.port()) + "/memotak?target_session_attrs=read-write";
    const std::vector<std::string> options = WithoutFloodLimits({"--database", uri, "--user", "alice"});
    ASSERT_NO_FATAL_FAILURE(StartServer(options));
    Client alice(server_.port());
    alice.Connect("alice");
    alice.Sync();
    Client bob(server_.port());
    bob.Connect("bob");
    std::set<std::string> answered;
    for (int i = 0; i < 50; ++i) bob.Message("alice", "before #" + std::to_string(i));
    EXPECT_TRUE(bob.Sync().empty());
    for (int i = 0; i < 50; ++i) {
        const auto frame = alice.NextFrame();
        ASSERT_TRUE(frame) << i;
        answered.emplace(wire::ParseServerFrame(*frame).text);
    }

    ASSERT_TRUE(cluster_.Stop()) << cluster_.error();
    // No primary: refused, and told.
    bob.Message("alice", "without a primary");
    EXPECT_EQ(Errors(bob.Sync()), std::vector<std::string>{notStored});
    ASSERT_TRUE(standby.Promote()) << standby.error();
    bool through = false;
    for (int attempt = 0; attempt < 100 && !through; ++attempt) {
        bob.Message("alice", "after #" + std::to_string(attempt));
        through = Errors(bob.Sync()).empty();
        if (!through) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reconnect's pace
    }
    ASSERT_TRUE(through) << "never written on the promoted standby";
    EXPECT_TRUE(EventLogged("connected to the database again (127.0.0.1:" + std::to_string(standby.port()) + ")"));
    const auto after = alice.NextFrame();
    ASSERT_TRUE(after);
    answered.emplace(wire::ParseServerFrame(*after).text);
    ASSERT_EQ(server_.Stop(), 0);

    ASSERT_NO_FATAL_FAILURE(StartServer(options));
    Client again(server_.port());
    again.Connect("alice");
    std::set<std::string> stored;
    while (const auto frame = again.NextFrame(std::chrono::milliseconds(500))) {
        stored.emplace(wire::ParseServerFrame(*frame).text);
    }
    EXPECT_EQ(stored, answered);
    EXPECT_EQ(server_.Stop(), 0);
}

}  // namespace

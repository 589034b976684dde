// The admin commands beyond send, error and kick: the user directory, the
// counters and the purge; and the frame log's buffering and rotation.
#include <sqlite3.h>

#include <cstdio>

#include "ServerHarness.h"

namespace {

using namespace server_harness;

class AdminTest : public ServerFixture {
protected:
    // Runs an admin command and returns what it printed on stdout.
    std::string Output(std::vector<std::string> args)
    {
        args.insert(args.begin() + 1, {"--socket", dir_.File("admin.sock")});
        std::string command = MEMOTAK_SERVER_PATH;
        for (const std::string& arg : args) command += " '" + arg + "'";
        std::FILE* pipe = popen(command.c_str(), "r");
        std::string output;
        char buffer[512];
        for (std::size_t n; pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            output.append(buffer, n);
        }
        lastExit_ = pipe != nullptr ? ExitCode(pclose(pipe)) : -1;
        return output;
    }
    int lastExit_ = -1;
};

TEST_F(AdminTest, UsersStatsAndPurge)
{
    ASSERT_NO_FATAL_FAILURE(StartServer({"--user", "alice", "--self-registration", "false", "--purge-days", "0"}));
    Client bob(server_.port());
    bob.Connect("bob");
    const auto refused = bob.NextFrame();
    ASSERT_TRUE(refused);
    EXPECT_EQ(wire::ParseServerFrame(*refused).errorText, "Unknown user") << "only made users may log on";

    EXPECT_EQ(Output({"users", "--add", "bob"}), "");
    EXPECT_EQ(lastExit_, 0);
    EXPECT_EQ(Cli({"users", "--add", "b\\x02ob"}).exitCode, 0) << "the shell's bytes arrive as typed";
    bob.Connect("bob");
    bob.Message("alice", "one");
    bob.Message("alice", "two");
    bob.Sync();
    Client alice(server_.port());
    alice.Connect("alice");
    alice.Sync();
    alice.Delete(1);
    alice.Sync();

    EXPECT_EQ(Output({"users"}), "alice\tsessions=1\tinbox=1\tadmin-made\n"
                                 "b\\x02ob\tsessions=0\tinbox=0\tadmin-made\n"
                                 "bob\tsessions=1\tinbox=0\tadmin-made\n");
    const std::string stats = Output({"stats"});
    for (const char* line : {"connections 2\n", "sessions 2\n", "messages_stored 2\n", "messages_held 1\n",
                             "next_id 3"}) {
        EXPECT_NE(stats.find(line), std::string::npos) << line << " in\n" << stats;
    }
    EXPECT_EQ(Output({"purge", "--days", "1"}), "purged 0 deleted messages, 0 unused self-made users\n");
    EXPECT_EQ(Output({"purge", "--days", "0"}), "purged 1 deleted messages, 0 unused self-made users\n");

    // A purged id is never given again.
    ASSERT_EQ(server_.Stop(), 0);
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Client again(server_.port());
    again.Connect("alice");
    EXPECT_EQ(Ids(again.Sync()), std::vector<std::int32_t>{2});
    Client bob2(server_.port());
    bob2.Connect("bob");
    bob2.Message("alice", "three");
    const auto next = again.NextFrame();
    ASSERT_TRUE(next);
    EXPECT_EQ(wire::ParseServerFrame(*next).messageId, 3);
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(AdminTest, UnusedSelfMadeUsersExpire)
{
    ASSERT_NO_FATAL_FAILURE(StartServer({"--user", "alice"}));
    for (const char* name : {"idle", "waiting"}) {
        Client client(server_.port());
        client.Connect(name);
        client.Sync();
    }
    Client alice(server_.port());
    alice.Connect("alice");
    alice.Message("waiting", "a message keeps its recipient");
    alice.Sync();
    ASSERT_EQ(server_.Stop(), 0);
    // Last seen long ago, as after months without a log-on.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.File("memotak.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "UPDATE users SET last_seen=0", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    ASSERT_NO_FATAL_FAILURE(StartServer());
    EXPECT_EQ(Output({"users"}), "alice\tsessions=0\tinbox=0\tadmin-made\n"
                                 "waiting\tsessions=0\tinbox=1\tself-made\n");
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(AdminTest, RemoveTakesTheUserWithItsMessages)
{
    ASSERT_NO_FATAL_FAILURE(StartServer({"--user", "alice"}));
    Client bob(server_.port());
    bob.Connect("bob");
    bob.Message("alice", "one");
    bob.Message("alice", "two");
    bob.Sync();
    Client alice(server_.port());
    alice.Connect("alice");
    EXPECT_EQ(Ids(alice.Sync()).size(), 2u);

    EXPECT_EQ(Output({"users", "--remove", "alice"}),
              "removed 'alice' and the 2 messages stored for it; it is in the config's user list and comes back at "
              "the next start\n");
    EXPECT_EQ(lastExit_, 0);
    EXPECT_TRUE(alice.WaitClosed()) << "its sessions end with it";
    EXPECT_EQ(Output({"users"}), "bob\tsessions=1\tinbox=0\tself-made\n");
    const CliResult unknown = Cli({"users", "--remove", "nobody"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.errors, "No such user\n");

    Client again(server_.port());
    again.Connect("alice");
    EXPECT_TRUE(again.Sync().empty()) << "a new alice finds none of the old one's messages";
    EXPECT_EQ(Output({"users", "--remove", "bob"}), "removed 'bob' and the 0 messages stored for it\n");
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(AdminTest, AdminSocketOfARunningServerIsNotTaken)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const CliResult second = RunCli({"serve", "--port", "0", "--database", dir_.File("other.db"), "--admin-socket",
                                     dir_.File("admin.sock")});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.errors.find("in use by another server"), std::string::npos) << second.errors;
    EXPECT_EQ(Cli({"stats"}).exitCode, 0) << "the first one still answers on it";
    {
        std::ofstream(dir_.File("not-a-socket")) << "x";
    }
    const CliResult file = RunCli({"serve", "--port", "0", "--database", dir_.File("third.db"), "--admin-socket",
                                   dir_.File("not-a-socket")});
    EXPECT_EQ(file.exitCode, 1);
    EXPECT_NE(file.errors.find("is not a socket"), std::string::npos) << file.errors;
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(AdminTest, FrameLogRotatesAtItsCap)
{
    ASSERT_NO_FATAL_FAILURE(StartServer({"--log-max-bytes", "4096"}));
    Client bob(server_.port());
    bob.Connect("bob");
    for (int i = 0; i < 40; ++i) bob.Message("bob", std::string(200, 'z'));
    bob.Sync();
    EXPECT_TRUE(Eventually([&] { return fs::exists(dir_.File("log.1")); }));
    ASSERT_EQ(server_.Stop(), 0);
    // One rotation per turn at most: the current file and the older one stay near the cap.
    EXPECT_LT(fs::file_size(dir_.File("log")), 64u * 1024);
    EXPECT_LT(fs::file_size(dir_.File("log.1")), 64u * 1024);
    for (const std::string& line : FileLines(dir_.File("log"))) {
        EXPECT_TRUE(line.rfind("in ", 0) == 0 || line.rfind("out ", 0) == 0) << "whole lines only: " << line;
    }
}

}  // namespace

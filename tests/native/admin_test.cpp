// The admin commands beyond send, error and kick: the user directory, the
// counters, the purge and the backup; the admin socket's safety; and the
// frame log's buffering, rotation and file mode.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

#include "ServerHarness.h"

namespace {

using namespace server_harness;

// Runs the real server as a process of its own and checks it from outside: clients speak the wire
// protocol to it, admin commands run against its admin socket, and its files are read from disk.
// The tests share the fixture's server, its temporary directory and the exit status of the last
// command run through Output. The usual path is to start the server, make a state with clients,
// call Sync so that earlier requests are handled, run a command and compare its output. Tests that
// look at the database file, or need the log complete, stop the server first.
class AdminTest : public ServerFixture {
protected:
    // Runs an admin command and returns what it printed on stdout.
    std::string Output(std::vector<std::string> args)
    {
        // The socket option goes in right after the command's name, so `args` must hold at least
        // that: users --add bob becomes users --socket <dir>/admin.sock --add bob.
        args.insert(args.begin() + 1, {"--socket", dir_.File("admin.sock")});
        std::string command = MEMOTAK_SERVER_PATH;
        // Single quotes keep spaces and backslashes from the shell; an argument must not hold a
        // single quote itself, which would end the quoting.
        for (const std::string& arg : args) command += " '" + arg + "'";
        std::FILE* pipe = popen(command.c_str(), "r");
        std::string output;
        char buffer[512];
        for (std::size_t n; pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            output.append(buffer, n);
        }
        // pclose waits for the command and gives its wait status, which ExitCode turns into the
        // number the tests compare; -1 stands for a command that could not be started.
        lastExit_ = pipe != nullptr ? ExitCode(pclose(pipe)) : -1;
        return output;
    }
    // Belongs to the latest Output call only, so a test reads it before the next one; -1 until the
    // first.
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
    // The doubled backslash is a single one in the argument: the command gets the seven characters
    // b\x02ob, and the listing further down prints the same seven.
    EXPECT_EQ(Cli({"users", "--add", "b\\x02ob"}).exitCode, 0) << "the shell's bytes arrive as typed";
    // The refusal did not close the connection: bob logs on over the one he was turned away on.
    bob.Connect("bob");
    bob.Message("alice", "one");
    bob.Message("alice", "two");
    bob.Sync();
    Client alice(server_.port());
    alice.Connect("alice");
    alice.Sync();
    alice.Delete(1);
    // Waits until the delete has been handled; without it the listing could still count two
    // messages in the inbox.
    alice.Sync();

    EXPECT_EQ(Output({"users"}), "alice\tsessions=1\tinbox=1\tadmin-made\n"
                                 "b\\x02ob\tsessions=0\tinbox=0\tadmin-made\n"
                                 "bob\tsessions=1\tinbox=0\tadmin-made\n");
    // A deleted message stays in the store until a purge: of ids 1 and 2 both are stored, only 2
    // is held, and the next id is 3.
    const std::string stats = Output({"stats"});
    for (const char* line : {"connections 2\n", "sessions 2\n", "messages_stored 2\n", "messages_held 1\n",
                             "next_id 3"}) {
        EXPECT_NE(stats.find(line), std::string::npos) << line << " in\n" << stats;
    }
    // Message 1 was deleted moments ago, so it is too young for a limit of one day, while a limit
    // of zero days takes it.
    EXPECT_EQ(Output({"purge", "--days", "1"}), "purged 0 deleted messages, 0 unused self-made users\n");
    EXPECT_EQ(Output({"purge", "--days", "0"}), "purged 1 deleted messages, 0 unused self-made users\n");

    // A purged id is never given again.
    ASSERT_EQ(server_.Stop(), 0);
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Client again(server_.port());
    again.Connect("alice");
    // Message 2 was delivered before the restart but not deleted, so it is sent again at log-on;
    // message 1 is gone with the purge.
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
    // Each client logs on under a new name, which makes the user, and disconnects at the end of
    // its round, so neither has a session later.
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
    // There is no WHERE clause: alice is set back as well, so her staying shows that users made by
    // the administrator are exempt, not merely recent.
    EXPECT_EQ(sqlite3_exec(db, "UPDATE users SET last_seen=0", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // No purge command was given, so the server did this by itself after the start. Only idle is
    // gone: waiting has a message in its inbox, and alice is not self-made.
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

    // alice was named with --user at the start, hence the warning that she comes back; bob made
    // himself by logging on, and the answer for him further down lacks it.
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
    // Self-registration is on here, so this log-on makes a new user under the old name.
    again.Connect("alice");
    EXPECT_TRUE(again.Sync().empty()) << "a new alice finds none of the old one's messages";
    EXPECT_EQ(Output({"users", "--remove", "bob"}), "removed 'bob' and the 0 messages stored for it\n");
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(AdminTest, AdminSocketOfARunningServerIsNotTaken)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // The second server has its own database and lets the system choose the port, so the admin
    // socket is the one thing the two can quarrel over.
    const CliResult second = RunCli({"serve", "--port", "0", "--database", dir_.File("other.db"), "--admin-socket",
                                     dir_.File("admin.sock")});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.errors.find("in use by another server"), std::string::npos) << second.errors;
    EXPECT_EQ(Cli({"stats"}).exitCode, 0) << "the first one still answers on it";
    {
        std::ofstream(dir_.File("not-a-socket")) << "x";
    }
    // A plain file at the socket's path must make the start fail as well, rather than be replaced
    // by a socket.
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
    // The texts alone come to 40 * 200 = 8000 bytes, nearly twice the cap of 4096, so at least one
    // rotation is due.
    for (int i = 0; i < 40; ++i) bob.Message("bob", std::string(200, 'z'));
    bob.Sync();
    EXPECT_TRUE(Eventually([&] { return fs::exists(dir_.File("log.1")); }));
    // The log is buffered, so the server is stopped before the sizes and lines are read.
    ASSERT_EQ(server_.Stop(), 0);
    // One rotation per turn at most: the current file and the older one stay near the cap.
    EXPECT_LT(fs::file_size(dir_.File("log")), 64u * 1024);
    EXPECT_LT(fs::file_size(dir_.File("log.1")), 64u * 1024);
    // rfind with position 0 tests for a prefix. A line cut in two by the rotation would leave a
    // rest at the top of the new file that begins with neither word.
    for (const std::string& line : FileLines(dir_.File("log"))) {
        EXPECT_TRUE(line.rfind("in ", 0) == 0 || line.rfind("out ", 0) == 0) << "whole lines only: " << line;
    }
}

// An admin connection of this test's own: raw bytes, no answer awaited.
int AdminConnection(const std::string& path)
{
    // The caller closes the descriptor returned. A failed connect is recorded as a test failure,
    // yet the descriptor is still handed back.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    return fd;
}

bool ClosedByPeer(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    char byte = 0;
    // The end of the stream makes a socket readable too, and recv then gives 0. A byte of answer,
    // an error or no event within the patience all count as not closed.
    return poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(patienceMs).count())) == 1 &&
           recv(fd, &byte, 1, 0) == 0;
}

TEST_F(AdminTest, UnfinishedAdminRequestsTimeOut)
{
    ASSERT_NO_FATAL_FAILURE(StartServer({"--admin-timeout", "1"}));
    std::vector<int> held;
    // Fifty stays below the 64 connections the server keeps open at once, so these end by the
    // timeout and not for being too many.
    for (int i = 0; i < 50; ++i) {
        held.push_back(AdminConnection(dir_.File("admin.sock")));
        // Even rounds send a beginning, odd ones nothing at all, and both kinds must time out. The
        // literal is split because A and D are hex digits and would be read as part of the \x
        // escape; MSG_NOSIGNAL keeps a connection already closed from killing the test.
        if (i % 2 == 0) send(held.back(), "\x02" "ADMSEND\nx", 9, MSG_NOSIGNAL);  // half a request
    }
    for (const int fd : held) {
        EXPECT_TRUE(ClosedByPeer(fd)) << "every unfinished request is ended";
        close(fd);
    }
    // This server has no users, so an empty listing is the right answer, and the exit code below
    // tells it from a failed command.
    EXPECT_EQ(Output({"users"}), "") << "a whole request is still answered";
    EXPECT_EQ(lastExit_, 0);
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(AdminTest, AdminConnectionsAreBounded)
{
    // The timeout is long so that the first 64 connections are not ended by it while the test
    // checks that they are open.
    ASSERT_NO_FATAL_FAILURE(StartServer({"--admin-timeout", "30"}));
    std::vector<int> held;
    for (int i = 0; i < 80; ++i) held.push_back(AdminConnection(dir_.File("admin.sock")));
    // The server takes them in order: the first 64 wait for their request,
    // the rest are closed at once.
    std::size_t closed = 0;
    // One deadline serves all 16 refused connections together, so a server that closes none costs
    // the patience once and not 16 times.
    const auto deadline = Clock::now() + patienceMs;
    for (std::size_t i = 64; i < held.size(); ++i) {
        pollfd entry{held[i], POLLIN, 0};
        char byte = 0;
        closed += poll(&entry, 1, MillisecondsLeft(deadline)) == 1 && recv(held[i], &byte, 1, 0) == 0;
    }
    EXPECT_EQ(closed, held.size() - 64);
    for (std::size_t i = 0; i < 64; ++i) {
        pollfd entry{held[i], POLLIN, 0};
        // A poll without waiting is enough here: the later connections have been seen closed, so
        // the server has already been through these. An event would mean a close or an unexpected
        // answer.
        EXPECT_EQ(poll(&entry, 1, 0), 0) << i << " is still open";
    }
    EXPECT_TRUE(EventLogged("64 admin connections open; refused one more"));
    for (const int fd : held) close(fd);
    // Repeated because the server learns of the closed connections in its own time; until then a
    // new one can still be refused.
    EXPECT_TRUE(Eventually([&] { return Cli({"stats"}).exitCode == 0; })) << "room again once they are gone";
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(AdminTest, AdministratorsMarkCannotBeForged)
{
    ASSERT_NO_FATAL_FAILURE(StartServer({"--user", "alice (admin)"}));
    // The variants cover the plain mark, another case, a missing space before it and spaces after
    // it. The first is also in the start options, which must not make the user, nor keep the
    // server from starting.
    for (const char* name : {"alice (admin)", "Bob (ADMIN)", "carol(admin)", "dave (admin)  "}) {
        Client client(server_.port());
        client.Connect(name);
        const auto refused = client.NextFrame();
        ASSERT_TRUE(refused) << name;
        EXPECT_EQ(wire::ParseServerFrame(*refused).errorText, "Invalid user name") << name;
        EXPECT_EQ(Cli({"users", "--add", name}).exitCode, 1) << name;
    }
    EXPECT_EQ(Output({"users"}), "") << "no such user was made, also not from the config";
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(AdminTest, BackupUnderLoadIsTheWholeHistoryUpToItsEnd)
{
    ASSERT_NO_FATAL_FAILURE(
        StartServer({"--user", "alice", "--requests-per-second", "0", "--max-inbox", "100000",
                     "--user-messages-per-minute", "0", "--address-messages-per-minute", "0",
                     "--max-user-store-bytes", "0"}));
    // Some megabytes, so that the copy takes several slices.
    Client bob(server_.port());
    bob.Connect("bob");
    const std::string pad(2000, 'p');
    // 3000 messages of a little over 2000 bytes make about 6 MB.
    for (int i = 0; i < 3000; ++i) bob.Message("alice", "seed " + std::to_string(i) + pad);
    bob.Sync();
    Client alice(server_.port());
    alice.Connect("alice");
    std::map<std::int32_t, std::string> seen;  // id and text, as alice got them
    // Counts different ids, not frames, so a message sent twice would not end the loop early.
    while (seen.size() < 3000) {
        const auto frame = alice.NextFrame();
        ASSERT_TRUE(frame) << "after " << seen.size();
        const wire::ServerFrame parsed = wire::ParseServerFrame(*frame);
        seen[parsed.messageId] = std::string(parsed.text);
    }

    // Under load: carol writes to alice, one message after the other, while
    // the backup runs.
    std::mutex lock;
    std::atomic<bool> stop = false;
    // From here to the join only this thread uses alice's connection, and `seen` is shared under
    // `lock`.
    std::thread load([&] {
        Client carol(server_.port());
        carol.Connect("carol");
        for (int i = 0; i < 20000 && !stop; ++i) {
            carol.Message("alice", "load " + std::to_string(i));
            // Waiting for each message before sending the next keeps at most one under way, so
            // `seen` has no gaps when the thread stops.
            const auto frame = alice.NextFrame();
            if (!frame) break;
            const wire::ServerFrame parsed = wire::ParseServerFrame(*frame);
            const std::lock_guard guard(lock);
            seen[parsed.messageId] = std::string(parsed.text);
        }
    });
    const auto snapshot = [&] {
        const std::lock_guard guard(lock);
        return seen;
    };
    // More than 3010 entries means that at least 11 messages of the load came in before the backup
    // starts, beyond the 3000 seeds.
    EXPECT_TRUE(Eventually([&] { return snapshot().size() > 3010; })) << "the load runs";
    // Taken before the backup command runs, so all of these must be in the copy, wherever it ends.
    const std::map<std::int32_t, std::string> atStart = snapshot();
    const CliResult backup = Cli({"backup", dir_.File("backup.db")});
    stop = true;
    // After the join nobody else writes to `seen`, so the checks below read it without the lock.
    load.join();
    EXPECT_EQ(backup.exitCode, 0) << backup.errors;
    EXPECT_TRUE(EventLogged("backup into " + dir_.File("backup.db") + " done"));
    ASSERT_EQ(server_.Stop(), 0);

    // Restored as the README says: the copy in place of the database.
    fs::remove(dir_.File("memotak.db-wal"));
    // The old write-ahead log had to go first: it belongs to the replaced database, and SQLite
    // could apply its pages to the copy.
    fs::copy_file(dir_.File("backup.db"), dir_.File("memotak.db"), fs::copy_options::overwrite_existing);
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Client restored(server_.port());
    restored.Connect("alice");
    std::map<std::int32_t, std::string> replayed;
    // The replay has no end mark here; a second without a frame is taken as its end.
    while (const auto frame = restored.NextFrame(std::chrono::milliseconds(1000))) {
        const wire::ServerFrame parsed = wire::ParseServerFrame(*frame);
        replayed[parsed.messageId] = std::string(parsed.text);
    }
    ASSERT_FALSE(replayed.empty());
    // Everything stored before the backup began, and the history after it
    // without a gap up to where the copy ended: nothing torn, nothing made up.
    const std::int32_t end = replayed.rbegin()->first;
    std::size_t wrong = 0;
    for (const auto& [id, text] : seen) {
        // If the highest restored id is 3020, a missing 3015 is an error even if it came during
        // the backup, while a missing 3025 was simply stored after the copy's end.
        const bool due = atStart.count(id) != 0 || id <= end;
        const auto found = replayed.find(id);
        if (due && (found == replayed.end() || found->second != text)) ++wrong;
    }
    // The other direction: a restored id that alice was never sent counts as wrong too.
    for (const auto& [id, text] : replayed) wrong += seen.count(id) == 0;
    EXPECT_EQ(wrong, 0u) << "of " << replayed.size() << " messages restored";
    EXPECT_GE(end, atStart.rbegin()->first);
    RecordProperty("stored_during_backup", end - atStart.rbegin()->first);
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(AdminTest, BackupNeverOverwrites)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::ofstream(dir_.File("precious")) << "keep me";
    // The link's target does not exist, so opening the path in the ordinary way would create a
    // file elsewhere; the link itself has to count as an existing file.
    fs::create_symlink(dir_.File("elsewhere"), dir_.File("link"));
    const struct {
        std::string file;
        const char* reason;
    } cases[] = {
        {dir_.File("precious"), "File exists"},
        {dir_.File("memotak.db"), "File exists"},
        {dir_.File("link"), "File exists"},
        {dir_.File("no-such-dir/backup.db"), "No such file or directory"},
    };
    for (const auto& c : cases) {
        const CliResult result = Cli({"backup", c.file});
        EXPECT_EQ(result.exitCode, 1) << c.file;
        EXPECT_NE(result.errors.find(c.reason), std::string::npos) << c.file << ": " << result.errors;
    }
    EXPECT_EQ(FileLines(dir_.File("precious")), std::vector<std::string>{"keep me"});
    EXPECT_FALSE(fs::exists(dir_.File("elsewhere"))) << "not made through the link";
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(AdminTest, FailedBackupSaysWhyAndLeavesNothing)
{
    // Files of the server's may grow to 64 KiB; the database, in memory,
    // holds more than that, so the copy fails half-way.
    ASSERT_NO_FATAL_FAILURE(server_.Start({"--port", "0", "--database", ":memory:", "--admin-socket",
                                           dir_.File("admin.sock"), "--user", "alice", "--max-inbox", "1000",
                                           "--requests-per-second", "0", "--user-messages-per-minute", "0"},
                                          dir_.File("events"), [] {
                                              // By default this signal kills a process that writes
                                              // past its file size limit. Ignored, the write fails
                                              // with EFBIG instead, which is the "File too large"
                                              // looked for below.
                                              signal(SIGXFSZ, SIG_IGN);
                                              const rlimit limit{64 * 1024, 64 * 1024};
                                              setrlimit(RLIMIT_FSIZE, &limit);
                                          }));
    Client bob(server_.port());
    bob.Connect("bob");
    // 100 * 2000 = 200,000 bytes of text, about three times the 65,536 a file may reach.
    for (int i = 0; i < 100; ++i) bob.Message("alice", std::string(2000, 'x'));
    // No frame for bob means that none of the messages was refused, so the store really holds them
    // all.
    EXPECT_TRUE(bob.Sync().empty());
    const CliResult backup = Cli({"backup", dir_.File("backup.db")});
    EXPECT_EQ(backup.exitCode, 1) << backup.errors;
    // This is SQLite's text for the code that means success; printed here, it would show that the
    // cause was lost before it was reported.
    EXPECT_EQ(backup.errors.find("not an error"), std::string::npos) << backup.errors;
    EXPECT_NE(backup.errors.find("File too large"), std::string::npos) << "the reason: " << backup.errors;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_.File(""))) {
        const std::string name = entry.path().filename().string();
        // The prefix also catches side files such as backup.db-journal.
        if (name.rfind("backup.db", 0) == 0) left.push_back(name);
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "no half copy, no journal";
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(AdminTest, FilesWithMessageTextsAreTheServersAlone)
{
    // Run by hand, with the usual umask: still nobody else may read them.
    ASSERT_NO_FATAL_FAILURE(StartServer({}, [] { umask(022); }));
    Client bob(server_.port());
    bob.Connect("bob");
    bob.Message("bob", "private");
    bob.Sync();
    EXPECT_EQ(Cli({"backup", dir_.File("backup.db")}).exitCode, 0);
    // Checked while the server runs, since SQLite normally removes the -wal file when the last
    // connection closes. The umask of 022 alone would leave 0644, so 0600 has to come from the
    // server.
    for (const char* file : {"memotak.db", "memotak.db-wal", "log", "backup.db"}) {
        struct stat info {};
        ASSERT_EQ(stat(dir_.File(file).c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
    }
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(AdminTest, AdminCommandTellsNothingToAnotherUsersListener)
{
    // In a directory open to all, another local user binds the path before
    // the server does: the command sends it nothing.
    if (geteuid() != 0) GTEST_SKIP() << "another user's listener needs root to become that user";
    // The other user must be able to pass through the test's directory to reach the shared one.
    chmod(dir_.File("").c_str(), 0755);
    const std::string shared = dir_.File("shared");
    fs::create_directory(shared);
    chmod(shared.c_str(), 01777);
    const std::string path = shared + "/admin.sock";
    // Two pipes from the child: `told` carries whatever the listener hears, `ready` a single byte
    // once it is listening.
    int told[2];
    ASSERT_EQ(pipe(told), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t thief = fork();
    if (thief == 0) {
        close(told[0]);
        close(ready[0]);
        // The group goes first: after setuid the process is no longer root and could not change
        // it. The exit codes 3 and 4 tell the parent which step failed.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0) {
            _exit(4);
        }
        (void)!write(ready[1], "r", 1);
        const int peer = accept(listener, nullptr, nullptr);
        pollfd wait{peer, POLLIN, 0};
        char buffer[4096];
        ssize_t got = 0;
        // Waits up to two seconds for data; if the command hangs up without a word, read gives 0
        // and nothing is passed on.
        if (poll(&wait, 1, 2000) > 0) got = read(peer, buffer, sizeof buffer);
        if (got > 0) (void)!write(told[1], buffer, static_cast<std::size_t>(got));
        _exit(0);
    }
    // The parent gives up its copies of the write ends, or its reads would never see the end of
    // the pipes: a child that dies early would hang the test at `ready`, and the loop over `told`
    // would not finish.
    close(told[1]);
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the other user's listener is up";
    close(ready[0]);
    const CliResult sent = RunCli({"send", "--socket", path, "--to-everyone", "confidential: the merger"});
    EXPECT_EQ(sent.exitCode, 2) << sent.errors;
    EXPECT_NE(sent.errors.find("uid 65534"), std::string::npos) << sent.errors;
    std::string overheard;
    char buffer[4096];
    for (ssize_t n; (n = read(told[0], buffer, sizeof buffer)) > 0;) overheard.append(buffer, n);
    close(told[0]);
    int status = 0;
    waitpid(thief, &status, 0);
    // 0 proves that the child became the other user, bound the path and accepted a connection, so
    // the empty `overheard` is not due to a listener that failed.
    EXPECT_EQ(ExitCode(status), 0);
    EXPECT_EQ(overheard, "") << "the listener heard the command";
}

TEST_F(AdminTest, AdminSocketOnlyWhereNobodyElseCanReplaceIt)
{
    // Write permission for the group or for others is enough for a refusal, each tried alone; the
    // sticky bit makes 0777 acceptable, as in /tmp, because others then cannot remove or rename
    // the socket.
    const struct {
        mode_t mode;
        bool othersOwn;
        const char* refusal;  // null: served
    } cases[] = {
        {0777, false, "is writable by others and not sticky"},
        {0770, false, "is writable by others and not sticky"},
        {0757, false, "is writable by others and not sticky"},
        {01777, false, nullptr},
        {0755, true, "belongs to another user"},
    };
    for (const auto& c : cases) {
        // Giving a directory to another user takes root, so that case is passed over without it.
        if (c.othersOwn && geteuid() != 0) continue;
        TempDir dir;
        const std::string shared = dir.File("shared");
        fs::create_directory(shared);
        // Set by chmod because the mode given at creation is cut by the umask.
        chmod(shared.c_str(), c.mode);
        if (c.othersOwn) {
            ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
        }
        const std::string socket = shared + "/admin.sock";
        const std::vector<std::string> args = {"--port", "0", "--database", dir.File("memotak.db"), "--admin-socket",
                                               socket, "--admin-socket-mode", "0600"};
        if (c.refusal != nullptr) {
            std::vector<std::string> serve = args;
            serve.insert(serve.begin(), "serve");
            // A server that serves where it should not is stopped by the alarm.
            const CliResult result = RunCli(serve, [] { alarm(10); });
            EXPECT_EQ(result.exitCode, 1) << std::oct << c.mode;
            EXPECT_NE(result.errors.find(c.refusal), std::string::npos) << result.errors;
            // The refusal must come before the socket is made, not after.
            EXPECT_FALSE(fs::exists(socket));
            continue;
        }
        ServerProcess server;
        ASSERT_NO_FATAL_FAILURE(server.Start(args));
        struct stat info {};
        // lstat does not follow links, so a link put at the path would not pass for the socket.
        ASSERT_EQ(lstat(socket.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(RunCli({"stats", "--socket", socket}).exitCode, 0);
        EXPECT_EQ(server.Stop(), 0);
    }
}

}  // namespace

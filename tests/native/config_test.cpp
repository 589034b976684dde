// The config file, its command-line overrides, per-user address rules, and
// the systemd unit as shipped.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "ServerHarness.h"

namespace {

using namespace server_harness;

// Fixture for tests that run the server on a config file of their own. A test joins Paths() and
// its own settings, has WriteConfig store them, and passes the path with --config. The files named
// all lie in dir_, so tests do not share a database or an admin socket.
class ConfigTest : public ServerFixture {
protected:
    // The file name is the same on each call, so a second config replaces the first. The stream is
    // a temporary, closed at the end of its statement: the text is written out before the path is
    // returned.
    std::string WriteConfig(const std::string& text)
    {
        const std::string path = dir_.File("memotak-server.conf");
        std::ofstream(path) << text;
        return path;
    }

    // Port 0 has the system pick a free port, so tests can run side by side. Each setting ends in
    // a newline, so a caller can append its own lines directly.
    std::string Paths() const
    {
        return "port = 0\nport-file = \"" + dir_.File("port") + "\"\ndatabase = \"" + dir_.File("memotak.db") +
               "\"\nadmin-socket = \"" + dir_.File("admin.sock") + "\"\n";
    }
};

TEST_F(ConfigTest, FileSetsTheServerAndTheCommandLineWins)
{
    // max-text-bytes stands in both places and max-sessions-per-user in the file alone: one shows
    // the override, the other that the rest of the file still counts.
    const std::string config = WriteConfig(Paths() + "listen = [\"127.0.0.1\"]\nuser = [\"alice\", \"bob\"]\n"
                                                     "max-text-bytes = 10\nmax-sessions-per-user = 1\n");
    ASSERT_NO_FATAL_FAILURE(server_.Start({"--config", config, "--max-text-bytes", "20"}, dir_.File("events")));
    Client bob(server_.port());
    bob.Connect("bob");
    bob.Sync();
    EXPECT_EQ(bob.userList(), "1    @everyone\n0    alice\n1    bob");
    bob.Message("alice", std::string(20, 'x'));
    EXPECT_TRUE(bob.Sync().empty()) << "the command line's 20 bytes, not the file's 10";
    Client again(server_.port());
    again.Connect("bob");
    EXPECT_TRUE(again.Sync().empty());
    EXPECT_TRUE(bob.WaitClosed()) << "one session per user, from the file: the newer one replaced it";
    EXPECT_EQ(Cli({"users"}).exitCode, 0) << "the admin socket from the file";
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(ConfigTest, ShippedExampleIsValid)
{
    // Its addresses and paths are the office's; everything else is taken as is.
    ASSERT_NO_FATAL_FAILURE(server_.Start({"--config", MEMOTAK_SOURCE_DIR "/server/memotak-server.conf", "--listen",
                                           "127.0.0.1", "--port", "0", "--database", dir_.File("memotak.db"),
                                           "--admin-socket", dir_.File("admin.sock")}));
    Client client(server_.port());
    client.Connect("jsmith");
    client.Sync();
    // Its users and groups are examples, commented out: a jsmith who logs on
    // is in no example group, and no example user is made.
    EXPECT_EQ(client.userList(), "1    @everyone\n1    jsmith");
    EXPECT_EQ(server_.Stop(), 0);
}

// What `serve --help` prints, option by option: the long name and the default.
std::map<std::string, std::string> ServeOptions()
{
    const std::string command = std::string(MEMOTAK_SERVER_PATH) + " serve --help";
    std::FILE* pipe = popen(command.c_str(), "r");
    std::string help;
    char buffer[512];
    for (std::size_t n; pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) help.append(buffer, n);
    if (pipe != nullptr) pclose(pipe);
    std::map<std::string, std::string> options;
    // Takes a line such as "  -x,--some-limit UINT=30s": group 1 is some-limit, group 2 is 30s.
    // Without an "=" part group 2 is unmatched and the option is stored with an empty default.
    const std::regex option(R"(^\s+(?:-\w,)?--([a-z-]+)(?: [A-Z:]+(?:=(\S+))?)?)");
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, option)) options[match[1]] = match[2];
    }
    options.erase("help");
    options.erase("config");
    return options;
}

// The check runs both ways: each key in the example must be an option of serve, and each option
// must be a key in the example. An option added to serve thus fails here until the example names
// it.
TEST(ShippedConfig, NamesEveryOptionOfServeAndTheLimitsAtTheirDefaults)
{
    const std::map<std::string, std::string> options = ServeOptions();
    // Guards the parsing: were the help's layout to change so that the pattern matched little, the
    // last loop would have next to nothing to compare and would pass.
    ASSERT_GT(options.size(), 20u);
    std::ifstream file(MEMOTAK_SOURCE_DIR "/server/memotak-server.conf");
    // The optional "#" lets settings that are commented out count as named. "# some-limit = 30"
    // gives the key some-limit and the value 30; the value ends at the first blank.
    const std::regex entry(R"(^(#\s*)?([a-z-]+) = (\S+))");
    std::set<std::string> keys;
    bool limits = false;
    for (std::string line; std::getline(file, line);) {
        limits = limits || line == "# Limits (these are the defaults).";
        std::smatch match;
        if (!std::regex_search(line, match, entry)) continue;
        const std::string key = match[2];
        keys.insert(key);
        EXPECT_TRUE(options.count(key)) << key << " is no option of serve";
        // An unknown key has been reported above; going on would make options.at throw.
        if (!limits || options.count(key) == 0) continue;
        std::string byDefault = options.at(key);
        if (!byDefault.empty() && byDefault.back() == 's') byDefault.pop_back();  // seconds
        EXPECT_EQ(match[3], byDefault) << key;
    }
    for (const auto& [option, value] : options) EXPECT_TRUE(keys.count(option)) << option << " missing from the example";
}

TEST_F(ConfigTest, BadConfigIsAUsageError)
{
    // Each text is added to the same Paths() settings the other tests start a server with, so a
    // refusal is down to that text.
    for (const char* text : {"no-such-key = 1\n", "max-connections = many\n", "admin-socket-mode = \"9x\"\n",
                             "group = \"sales alice bob\"\n", "everyone-group = \" staff\"\n"}) {
        const std::string config = WriteConfig(Paths() + text);
        const CliResult result = RunCli({"serve", "--config", config});
        EXPECT_EQ(result.exitCode, 2) << text << result.errors;
        EXPECT_NE(result.errors, "") << text;
    }
}

TEST_F(ConfigTest, AddressRuleLimitsWhereAUserMayLogOnFrom)
{
    const std::string config = WriteConfig(Paths() + "allow = [\"alice=10.9.9.9\", \"bob=10.9.9.9,127.0.0.1\"]\n");
    ASSERT_NO_FATAL_FAILURE(server_.Start({"--config", config}, dir_.File("events")));
    Client alice(server_.port());
    alice.Connect("alice");
    const auto refused = alice.NextFrame();
    ASSERT_TRUE(refused);
    EXPECT_EQ(wire::ParseServerFrame(*refused).errorText, "Not allowed from this address");
    Client bob(server_.port());
    bob.Connect("bob");
    bob.Sync();
    // alice is absent: a refused log-on makes no user.
    EXPECT_EQ(bob.userList(), "1    @everyone\n1    bob");
    EXPECT_TRUE(EventLogged("'alice' from 127.0.0.1"));
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(ConfigTest, AddressRuleHoldsForIPv4ClientsOfAnIPv6Listener)
{
    // An IPv6 socket sees IPv4 clients as ::ffff:a.b.c.d, as a dual-stack
    // "listen = ::" does; listening on the mapped loopback address keeps the
    // test on loopback.
    const std::string config =
        WriteConfig(Paths() + "listen = [\"::ffff:127.0.0.1\"]\nallow = [\"alice=127.0.0.1\", \"bob=10.9.9.9\"]\n");
    ASSERT_NO_FATAL_FAILURE(server_.Start({"--config", config}, dir_.File("events")));
    Client alice(server_.port());
    alice.Connect("alice");
    alice.Sync();
    EXPECT_EQ(alice.userList(), "1    @everyone\n1    alice");
    Client bob(server_.port());
    bob.Connect("bob");
    const auto refused = bob.NextFrame();
    ASSERT_TRUE(refused);
    EXPECT_EQ(wire::ParseServerFrame(*refused).errorText, "Not allowed from this address");
    EXPECT_TRUE(EventLogged("'bob' from 127.0.0.1")) << "named by its IPv4 address";
    EXPECT_EQ(server_.Stop(), 0);
}

// A datagram socket where systemd would listen for the service's notices:
// a path, or an abstract name written with '@'.
class NotifySocket {
public:
    // Sets up the receiving end before a server starts. An ASSERT cannot stand in a constructor,
    // so the outcome is kept in bound_ for the test to check.
    explicit NotifySocket(const std::string& name) : name_(name)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        // Linux marks an abstract name by a zero first byte; the '@' only stands for it in
        // NOTIFY_SOCKET.
        if (name[0] == '@') address.sun_path[0] = '\0';
        // The length covers just the name's bytes. In an abstract name each byte counted is part
        // of the name, so passing the size of the whole struct would bind a different name, padded
        // with zeros.
        const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&address), size) == 0;
    }
    ~NotifySocket()
    {
        if (fd_ >= 0) close(fd_);
    }
    bool bound() const { return bound_; }
    const std::string& name() const { return name_; }

    // The next notice, or "" when none comes within `waitMs` (0: none is
    // waiting now).
    std::string Next(int waitMs)
    {
        timeval patience{waitMs / 1000, (waitMs % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        char buffer[256];
        // A zero SO_RCVTIMEO means wait without end, so a wait of 0 needs MSG_DONTWAIT. One recv
        // takes one datagram, hence one notice.
        const ssize_t n = recv(fd_, buffer, sizeof buffer, waitMs == 0 ? MSG_DONTWAIT : 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST_F(ConfigTest, TellsSystemdItIsReadyOnlyOnceItListens)
{
    // An abstract name lies outside the test's directory, so the process id keeps runs at the same
    // time apart.
    const std::string abstractName = "@memotak-test-notify-" + std::to_string(getpid());
    for (const std::string& name : {dir_.File("notify"), abstractName}) {
        NotifySocket systemd(name);
        ASSERT_TRUE(systemd.bound()) << name;
        const auto withSocket = [&name] { setenv("NOTIFY_SOCKET", name.c_str(), 1); };
        const std::string config = WriteConfig(Paths() + "listen = [\"127.0.0.1\"]\n");
        ASSERT_NO_FATAL_FAILURE(server_.Start({"--config", config}, dir_.File("events"), withSocket));
        EXPECT_EQ(systemd.Next(5000), "READY=1") << name;
        // Ready means ready: a client is served.
        Client client(server_.port());
        client.Connect("alice");
        client.Sync();
        EXPECT_EQ(client.userList(), "1    @everyone\n1    alice");
        EXPECT_EQ(server_.Stop(), 0);

        // A start that fails tells systemd nothing; the exit code says why.
        const std::string bad = WriteConfig(Paths() + "max-connections = many\n");
        EXPECT_EQ(RunCli({"serve", "--config", bad}, withSocket).exitCode, 2);
        // It has ended: whatever it sent is waiting by now.
        EXPECT_EQ(systemd.Next(0), "") << "a server that does not serve said it was ready";
    }
}

TEST(SystemdUnit, WaitsForTheServerToListen)
{
    // Whole lines are compared, so a commented-out "#Type=notify" does not count. A file that
    // cannot be opened gives no lines and fails the first check.
    std::ifstream shipped(MEMOTAK_SOURCE_DIR "/server/memotak-server.service");
    std::string line;
    std::set<std::string> lines;
    while (std::getline(shipped, line)) lines.insert(line);
    EXPECT_TRUE(lines.count("Type=notify")) << "a start must wait for READY=1";
    EXPECT_FALSE(lines.count("Type=simple"));
}

TEST(SystemdUnit, VerifiesWithoutWarnings)
{
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "no systemd-analyze";
    TempDir dir;
    // verify wants the program to exist: the unit as shipped, pointed at this build.
    std::ifstream shipped(MEMOTAK_SOURCE_DIR "/server/memotak-server.service");
    std::string unit((std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(unit.empty());
    const std::string installed = "/usr/local/bin/memotak-server";
    // 10 is the length of "ExecStart=": only the path after it is replaced, and whatever follows
    // the path stays.
    unit.replace(unit.find("ExecStart=" + installed) + 10, installed.size(), MEMOTAK_SERVER_PATH);
    const std::string path = dir.File("memotak-server.service");
    std::ofstream(path) << unit;
    const std::string command = "systemd-analyze verify " + path + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = pclose(pipe);
    EXPECT_EQ(ExitCode(status), 0) << output;
    // Anything it says about our unit is a complaint, even with status 0.
    EXPECT_EQ(output.find("memotak-server.service"), std::string::npos) << output;
}

}  // namespace

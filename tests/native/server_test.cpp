// End-to-end tests of memotak-server: the real binary on a loopback port,
// spoken to over sockets exactly as the client and the admin tools do.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FrameAssembler.h"
#include "Protocol.h"
#include "WireText.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_wire::Bytes;
namespace fs = std::filesystem;

// How long the tests wait for something that should happen at once; only a
// failing test ever waits this long.
constexpr auto kPatience = 5s;

int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
}

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "memotak-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string File(const char* name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

pid_t Spawn(const std::vector<std::string>& args, int stdoutFd, int stderrFd)
{
    std::vector<char*> argv;
    std::string program = MEMOTAK_SERVER_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (stdoutFd >= 0) dup2(stdoutFd, STDOUT_FILENO);
        if (stderrFd >= 0) dup2(stderrFd, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

class ServerProcess {
public:
    ~ServerProcess() { Stop(); }

    // Starts `memotak-server serve ARGS...` and waits for its announcement.
    void Start(std::vector<std::string> args)
    {
        args.insert(args.begin(), "serve");
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_ = Spawn(args, out[1], -1);
        close(out[1]);
        ASSERT_GT(pid_, 0);
        std::string line;
        const auto deadline = Clock::now() + kPatience;
        char c = 0;
        while (c != '\n') {
            pollfd entry{out[0], POLLIN, 0};
            if (poll(&entry, 1, MillisecondsLeft(deadline)) <= 0 || read(out[0], &c, 1) != 1) break;
            line.push_back(c);
        }
        close(out[0]);
        const std::string prefix = "listening on ";
        ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << "announcement: " << line;
        ASSERT_EQ(line.back(), '\n');
        announced_ = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        port_ = static_cast<std::uint16_t>(std::stoi(announced_.substr(announced_.rfind(':') + 1)));
    }

    // SIGTERM, then the exit code (-1 when it did not exit normally).
    int Stop()
    {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return ExitCode(status);
    }

    std::uint16_t port() const { return port_; }
    const std::string& announced() const { return announced_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string announced_;
};

struct CliResult {
    int exitCode;
    std::string errors;
};

CliResult RunCli(std::vector<std::string> args)
{
    int err[2];
    if (pipe(err) != 0) return {-1, "pipe"};
    const pid_t pid = Spawn(args, -1, err[1]);
    close(err[1]);
    std::string errors;
    char buffer[512];
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) errors.append(buffer, n);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {ExitCode(status), errors};
}

// One client connection, with the client's own frame reassembly.
class Client {
public:
    explicit Client(std::uint16_t port) : input_(std::make_unique<wire::FrameAssembler<65536>>())
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        EXPECT_TRUE(connected_) << "connect to port " << port;
    }
    ~Client()
    {
        if (fd_ >= 0) close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void Send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return;  // a dropped connection shows up on the next read
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    void Connect(const std::string& user)
    {
        user_ = user;
        Send(wire::BuildRequest(wire::RequestKind::Connect, user, "TESTPC"));
    }
    void Message(const std::string& to, const std::string& text, const std::string& claimedSender = "")
    {
        Send(wire::BuildRequest(wire::RequestKind::Message, claimedSender.empty() ? user_ : claimedSender,
                                "TESTPC", to, text));
    }
    void Delete(std::int32_t id)
    {
        Send(wire::BuildRequest(wire::RequestKind::DeleteMessage, user_, "TESTPC", wire::FormatMessageId(id)));
    }

    // The next frame's bytes before its ETX; nullopt when the connection
    // closes or nothing arrives in time.
    std::optional<std::string> NextFrame(std::chrono::milliseconds patience = kPatience)
    {
        const auto deadline = Clock::now() + patience;
        char frame[65536];
        for (;;) {
            const std::ptrdiff_t length = input_->TakeFrame(frame);
            if (length >= 0) return std::string(frame, static_cast<std::size_t>(length));
            if (closed_ || !Receive(deadline)) return std::nullopt;
        }
    }

    // True once the server has closed this connection.
    bool WaitClosed()
    {
        const auto deadline = Clock::now() + kPatience;
        while (!closed_ && Receive(deadline)) input_->Clear();
        return closed_;
    }

    // Asks for the user list and returns every frame that came before the
    // answer. The server handles a connection's frames in order, so this
    // also proves that everything sent before has been handled.
    std::vector<std::string> Sync()
    {
        Send(wire::BuildRequest(wire::RequestKind::UserList, user_, "TESTPC"));
        std::vector<std::string> before;
        while (const auto frame = NextFrame()) {
            const wire::ServerFrame parsed = wire::ParseServerFrame(*frame);
            if (parsed.kind == wire::ServerFrame::Kind::UserList) {
                userList_ = std::string(parsed.userList);
                return before;
            }
            before.push_back(*frame);
        }
        ADD_FAILURE() << "no user list from the server";
        return before;
    }

    const std::string& userList() const { return userList_; }

    // Closes with a reset instead of an orderly FIN, as a crashed client does.
    void Reset()
    {
        const linger abort{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(fd_);
        fd_ = -1;
    }

private:
    bool Receive(Clock::time_point deadline)
    {
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, MillisecondsLeft(deadline)) <= 0) return false;
        const std::span<char> space = input_->FreeSpace();
        const ssize_t count = recv(fd_, space.data(), space.size(), 0);
        if (count <= 0) {
            closed_ = true;
            return false;
        }
        input_->Commit(static_cast<std::size_t>(count));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string user_;
    std::string userList_;
    std::unique_ptr<wire::FrameAssembler<65536>> input_;
};

struct Delivered {
    std::string sender;
    std::int32_t id;
    std::string text;
};

std::vector<Delivered> Messages(const std::vector<std::string>& frames)
{
    std::vector<Delivered> messages;
    for (const std::string& frame : frames) {
        const wire::ServerFrame parsed = wire::ParseServerFrame(frame);
        EXPECT_EQ(parsed.kind, wire::ServerFrame::Kind::Message) << frame;
        EXPECT_TRUE(parsed.received.valid) << frame;
        messages.push_back({std::string(parsed.sender), parsed.messageId, std::string(parsed.text)});
    }
    return messages;
}

std::vector<std::int32_t> Ids(const std::vector<std::string>& frames)
{
    std::vector<std::int32_t> ids;
    for (const Delivered& message : Messages(frames)) ids.push_back(message.id);
    return ids;
}

class ServerTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(server_.Start({"--port", "0", "--port-file", dir_.File("port"), "--admin",
                                               "--user", "alice", "--user", "carol", "--log",
                                               dir_.File("log")}));
        EXPECT_EQ(server_.announced(), "127.0.0.1:" + std::to_string(server_.port()));
        std::ifstream portFile(dir_.File("port"));
        unsigned written = 0;
        portFile >> written;
        EXPECT_EQ(written, server_.port());
    }

    void TearDown() override { EXPECT_EQ(server_.Stop(), 0) << "the server must survive and stop cleanly"; }

    std::vector<std::string> LogLines() const
    {
        std::ifstream file(dir_.File("log"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }

    CliResult Cli(std::vector<std::string> args)
    {
        args.insert(args.begin() + 1, {"--port", std::to_string(server_.port())});
        return RunCli(args);
    }

    TempDir dir_;
    ServerProcess server_;
};

TEST_F(ServerTest, ConnectDeliversStoredMessagesInIdOrder)
{
    Client bob(server_.port());
    bob.Connect("bob");
    // The sender is the session's user, whatever the frame's sender line says.
    bob.Message("alice", "first", "mallory");
    bob.Message("alice", Bytes("two[CR][LF]lines"));
    bob.Message("carol", "not for alice");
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
    EXPECT_EQ(Ids(alice.Sync()), std::vector<std::int32_t>{3});
}

TEST_F(ServerTest, LiveMessageReachesEverySessionOfTheRecipient)
{
    Client desk(server_.port());
    Client laptop(server_.port());
    Client bob(server_.port());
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
        carol.back()->Sync();
    }
    bob.Sync();
    EXPECT_EQ(bob.userList(), "0    alice\n1    bob\n2    carol");

    // Closed connections end their sessions; a re-bind moves the session.
    carol.pop_back();
    carol.pop_back();
    carol.back()->Connect("dave");
    carol.back()->Sync();
    const auto deadline = Clock::now() + kPatience;
    const std::string expected = "0    alice\n1    bob\n0    carol\n1    dave";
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
        Client alice(server_.port());
        alice.Connect("alice");
        EXPECT_EQ(Ids(alice.Sync()), (std::vector<std::int32_t>{1, 3}));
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
    early.Connect("alice");
    EXPECT_TRUE(early.Sync().empty());
    EXPECT_EQ(early.userList(), "1    alice\n0    carol");

    Client flood(server_.port());
    flood.Send(Bytes("[STX]MESSAGE[LF]") + std::string(70000, 'x'));
    EXPECT_TRUE(flood.WaitClosed()) << "a frame beyond 64 KiB without ETX drops the connection";

    Client reset(server_.port());
    reset.Connect("carol");
    reset.Sync();
    reset.Send(Bytes("[STX]MESSAGE[LF]carol[LF]alice[LF]half"));
    reset.Reset();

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
    const std::vector<std::string> expected = {
        "in - [STX]CONNECT[LF]bob[LF]TESTPC[LF]0000[ETX]",
        "in bob [STX]MESSAGE[LF]bob[LF]alice[LF]caf[xE9][x09]ok[CR][LF][ETX]",
        "in bob [STX]USRLIST[LF][ETX]",
        "out bob [STX]USRLIST[LF]0    alice[LF]1    bob[LF]0    carol[ETX]",
    };
    EXPECT_EQ(LogLines(), expected);
}

TEST_F(ServerTest, AdminCommandsReportTheirOutcome)
{
    Client alice(server_.port());
    alice.Connect("alice");
    alice.Sync();

    using K = wire::ServerFrame::Kind;
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* errors;          // expected on stderr
        std::optional<K> atAlice;    // the frame alice receives, if any
        const char* sender;
        const char* text;
    } steps[] = {
        {{"send", "--to", "alice", "hello", "world"}, 0, "", K::Message, "Memotak", "hello world"},
        {{"send", "--from", "Boss", "--escapes", "--to", "alice", "a\\nb\\x41"}, 0, "", K::Message,
         "Boss", "a[CR][LF]bA"},
        {{"send", "--to", "alice", "--", "--not-an-option"}, 0, "", K::Message, "Memotak", "--not-an-option"},
        {{"send", "--to", "nobody", "text"}, 1, "No such user\n", std::nullopt, "", ""},
        {{"error", "--to", "alice", "Disk", "full"}, 0, "", K::Error, "", "Disk full"},
        {{"error", "--to", "carol", "nobody listening"}, 0, "", std::nullopt, "", ""},
        {{"kick", "--to", "nobody"}, 1, "No such user\n", std::nullopt, "", ""},
    };
    for (const auto& step : steps) {
        const CliResult result = Cli(step.args);
        EXPECT_EQ(result.exitCode, step.exitCode) << step.args[0] << ' ' << step.args.back();
        EXPECT_EQ(result.errors, step.errors) << step.args[0] << ' ' << step.args.back();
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
    EXPECT_EQ(Ids(again.Sync()), (std::vector<std::int32_t>{1, 2, 3}));

    const CliResult kicked = Cli({"kick", "--to", "alice"});
    EXPECT_EQ(kicked.exitCode, 0) << kicked.errors;
    EXPECT_TRUE(alice.WaitClosed());
    EXPECT_TRUE(again.WaitClosed());
}

TEST_F(ServerTest, RestartOnTheSamePort)
{
    {
        Client bob(server_.port());
        bob.Connect("bob");
        bob.Sync();
        ASSERT_EQ(server_.Stop(), 0);
        EXPECT_TRUE(bob.WaitClosed());
    }
    // The old server closed first, so its side of the connection lingers in
    // TIME_WAIT on this port.
    ASSERT_NO_FATAL_FAILURE(server_.Start({"--port", std::to_string(server_.port()), "--admin"}));
    Client bob(server_.port());
    bob.Connect("bob");
    bob.Sync();
    EXPECT_EQ(bob.userList(), "1    bob") << "a new server starts empty";
}

TEST(AdminCommand, UnreachableServerExitsWithTwo)
{
    // A bound socket that does not listen: connections to it are refused.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"send", "--port", port, "--to", "alice", "hi"},
          {"error", "--host", "127.0.0.1", "--port", port, "--to", "alice", "hi"},
          {"kick", "--port", port, "--to", "alice"}}) {
        const CliResult result = RunCli(args);
        EXPECT_EQ(result.exitCode, 2) << args[0];
        EXPECT_NE(result.errors, "") << args[0];
    }
    close(holder);
}

TEST(AdminCommand, ServerWithoutAdminTimesOut)
{
    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(server.Start({"--port", "0", "--user", "alice"}));
    const CliResult result =
        RunCli({"send", "--port", std::to_string(server.port()), "--to", "alice", "hi"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.errors.find("--admin"), std::string::npos) << result.errors;
    EXPECT_EQ(server.Stop(), 0);
}

TEST(AdminCommand, BadUsageExitsWithTwo)
{
    for (const std::vector<std::string>& args : {
             std::vector<std::string>{"send", "--to", "alice", "no port"},
             {"send", "--port", "1"},
             {"kick", "--port", "1", "--to", "alice", "extra"},
             {"send", "--port", "99999", "--to", "alice"},
             {"serve", "--bogus"},
             {"frobnicate"},
         }) {
        EXPECT_EQ(RunCli(args).exitCode, 2) << args[0] << ' ' << args.back();
    }
}

}  // namespace

// The test harness for memotak-server: the real binary in a directory of
// its own, on a loopback port, spoken to over sockets exactly as the client
// and the admin commands do.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FrameAssembler.h"
#include "Protocol.h"
#include "WireText.h"

namespace server_harness {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_wire::Bytes;
namespace fs = std::filesystem;

// How long the tests wait for something that should happen at once; only a
// failing test ever waits this long.
constexpr auto patienceMs = 5s;

inline int MillisecondsLeft(Clock::time_point deadline)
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

// `inChild` runs in the child before exec: a place for limits and identities.
inline pid_t Spawn(const std::vector<std::string>& args, int stdoutFd, int stderrFd,
                   const std::function<void()>& inChild = {})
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
        if (inChild) inChild();
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

inline int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

class ServerProcess {
public:
    ~ServerProcess() { Stop(); }

    // Starts `memotak-server serve ARGS...` and waits for its announcement
    // in the event log (stderr), which goes to `eventsPath`, or to a file
    // of the process's own when none is given.
    void Start(std::vector<std::string> args, const std::string& eventsPath = "",
               const std::function<void()>& inChild = {})
    {
        args.insert(args.begin(), "serve");
        std::string path = eventsPath;
        if (path.empty()) {
            if (!ownEvents_) ownEvents_ = std::make_unique<TempDir>();
            path = ownEvents_->File("events");
        }
        const std::size_t before = FileLinesOf(path).size();
        const int events = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(events, 0) << path;
        pid_ = Spawn(args, -1, events, inChild);
        close(events);
        ASSERT_GT(pid_, 0);
        const std::string prefix = "memotak-server: info: listening on ";
        std::string line;
        const auto deadline = Clock::now() + patienceMs;
        while (line.empty() && Clock::now() < deadline) {
            const std::vector<std::string> lines = FileLinesOf(path);
            for (std::size_t i = before; i < lines.size(); ++i) {
                if (lines[i].compare(0, prefix.size(), prefix) == 0) line = lines[i];
            }
            if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << "no announcement in " << path;
        announced_ = line.substr(prefix.size());
        port_ = static_cast<std::uint16_t>(std::stoi(announced_.substr(announced_.rfind(':') + 1)));
    }

    // SIGTERM, then the exit code (-1 when it did not exit normally).
    int Stop() { return End(SIGTERM); }
    // As a crash or a power cut would: no chance to finish anything.
    void Kill() { End(SIGKILL); }

    std::uint16_t port() const { return port_; }
    const std::string& announced() const { return announced_; }
    pid_t pid() const { return pid_; }

private:
    int End(int signal)
    {
        if (pid_ <= 0) return -1;
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return ExitCode(status);
    }

    static std::vector<std::string> FileLinesOf(const std::string& path)
    {
        std::ifstream file(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string announced_;
    std::unique_ptr<TempDir> ownEvents_;
};

struct CliResult {
    int exitCode;
    std::string errors;
};

inline CliResult RunCli(std::vector<std::string> args, const std::function<void()>& inChild = {})
{
    int err[2];
    if (pipe(err) != 0) return {-1, "pipe"};
    const pid_t pid = Spawn(args, -1, err[1], inChild);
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
    // `from` is the loopback address to connect from, `to` the one to
    // connect to (127.0.0.0/8; 127.0.0.1 when not given). With `mayFail`,
    // a connection refused is no failure of the test (a client trying the
    // addresses of a name in turn): see connected().
    explicit Client(std::uint16_t port, const char* from = nullptr, const char* to = nullptr, bool mayFail = false)
        : input_(std::make_unique<wire::FrameAssembler<65536>>())
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << from;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (to != nullptr) inet_pton(AF_INET, to, &address.sin_addr);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (!mayFail) {
            EXPECT_TRUE(connected_) << "connect to port " << port;
        }
        closed_ = !connected_;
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
    std::optional<std::string> NextFrame(std::chrono::milliseconds patience = patienceMs)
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
        const auto deadline = Clock::now() + patienceMs;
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
    bool connected() const { return connected_; }
    // The server closed the connection (or it never opened).
    bool closed() const { return closed_; }

    // Closes with a reset instead of an orderly FIN, as a crashed client does.
    int fd() const { return fd_; }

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

// One TCP socket of this machine as /proc/net/tcp shows it.
struct KernelSocket {
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    unsigned remoteAddress = 0;
    unsigned long sendQueue = 0;     // bytes written and not yet acknowledged
    unsigned long receiveQueue = 0;  // bytes received and not yet read
    int timer = 0;                   // 0 none, 1 retransmit, 2 keepalive, ...
    unsigned long timerTicks = 0;    // until it fires, in clock ticks
};

// The established IPv4 sockets on 127.0.0.1:`port`: the server's side of
// its clients' connections when `port` is the server's. (A client bound to
// another loopback address may have the same port number.) The table is no
// snapshot: a socket that moves while it is read shows twice, so each peer
// is taken once.
inline std::vector<KernelSocket> EstablishedOnPort(std::uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    std::vector<KernelSocket> sockets;
    std::set<std::uint64_t> peers;
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0, timer = 0;
        unsigned long sendQueue = 0, receiveQueue = 0, ticks = 0;
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X %8lX:%8lX %2X:%8lX", &localAddress, &localPort,
                        &remoteAddress, &remotePort, &state, &sendQueue, &receiveQueue, &timer, &ticks) != 9) {
            continue;
        }
        // 1: established; the address as the kernel keeps it, 127.0.0.1 in network order
        if (state != 1 || localPort != port || localAddress != htonl(INADDR_LOOPBACK)) continue;
        if (!peers.insert((std::uint64_t{remoteAddress} << 16) | remotePort).second) continue;
        sockets.push_back({static_cast<std::uint16_t>(localPort), static_cast<std::uint16_t>(remotePort), remoteAddress, sendQueue,
                           receiveQueue, static_cast<int>(timer), ticks});
    }
    return sockets;
}

struct Delivered {
    std::string sender;
    std::int32_t id;
    std::string text;
};

inline std::vector<Delivered> Messages(const std::vector<std::string>& frames)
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

inline std::vector<std::int32_t> Ids(const std::vector<std::string>& frames)
{
    std::vector<std::int32_t> ids;
    for (const Delivered& message : Messages(frames)) ids.push_back(message.id);
    return ids;
}

inline std::vector<std::string> FileLines(const std::string& path)
{
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// `options` with the per-user and per-address message rates, the store
// quota and the rate of new users lifted, for tests of what a burst does.
inline std::vector<std::string> WithoutFloodLimits(std::vector<std::string> options)
{
    options.insert(options.end(), {"--user-messages-per-minute", "0", "--address-messages-per-minute", "0",
                                   "--max-user-store-bytes", "0", "--self-made-users-per-hour", "0",
                                   "--sign-ons-per-minute", "0", "--sign-on-failures-per-hour", "0"});
    return options;
}

// Waits until `condition` holds; false when it did not within the patience.
inline bool Eventually(const std::function<bool()>& condition)
{
    const auto deadline = Clock::now() + patienceMs;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A server in a directory of its own: database, admin socket, frame log and
// event log all in it.
class ServerFixture : public testing::Test {
protected:
    void StartServer(std::vector<std::string> extra = {}, const std::function<void()>& inChild = {})
    {
        std::vector<std::string> args = {"--port", "0", "--port-file", dir_.File("port"), "--database",
                                         dir_.File("memotak.db"), "--admin-socket", dir_.File("admin.sock"),
                                         "--log", dir_.File("log")};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_NO_FATAL_FAILURE(server_.Start(args, dir_.File("events"), inChild));
    }

    CliResult Cli(std::vector<std::string> args)
    {
        args.insert(args.begin() + 1, {"--socket", dir_.File("admin.sock")});
        return RunCli(args);
    }

    std::vector<std::string> LogLines() const { return FileLines(dir_.File("log")); }

    // True once the event log holds a line with `text`.
    bool EventLogged(const std::string& text) const
    {
        return Eventually([&] {
            for (const std::string& line : FileLines(dir_.File("events"))) {
                if (line.find(text) != std::string::npos) return true;
            }
            return false;
        });
    }

    TempDir dir_;
    ServerProcess server_;
};

}  // namespace server_harness

// Every limit bites at its value, with a line in the event log, and nothing
// a client sends hurts the others: hostile frames, slow readers, floods,
// and running out of descriptors.
#include <sys/resource.h>
#include <sys/stat.h>

#include <map>

#include "ServerHarness.h"

namespace {

using namespace server_harness;

class LimitsTest : public ServerFixture {
protected:
    std::string ErrorText(Client& client)
    {
        const auto frame = client.NextFrame();
        if (!frame) return "(nothing)";
        return std::string(wire::ParseServerFrame(*frame).errorText);
    }
};

TEST_F(LimitsTest, ConnectionLimitsRefuseTheConnectionBeyond)
{
    const struct {
        const char* option;
        const char* logged;
    } cases[] = {
        {"--max-connections", "connection limit of 2 reached"},
        {"--max-connections-per-address", "limit of 2 connections per address"},
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(StartServer({c.option, "2"}));
        Client first(server_.port());
        Client second(server_.port());
        first.Connect("alice");
        first.Sync();
        second.Connect("bob");
        second.Sync();
        Client third(server_.port());
        EXPECT_TRUE(third.WaitClosed()) << c.option;
        EXPECT_TRUE(EventLogged(c.logged)) << c.option;
        EXPECT_FALSE(first.Sync().empty() && first.userList().empty()) << "the first two are served";
        EXPECT_EQ(server_.Stop(), 0);
    }
}

TEST_F(LimitsTest, ManyAddressesCannotHoldEverySlot)
{
    // Twelve slots, four per address: three addresses could fill them. Six
    // addresses of loopback try to hold them all; a newcomer from an address
    // that holds fewer still gets in, each time in the place of the oldest
    // connection of the busiest address.
    ASSERT_NO_FATAL_FAILURE(StartServer({"--max-connections", "12", "--max-connections-per-address", "4"}));
    std::vector<std::unique_ptr<Client>> crowd;
    for (int address = 2; address <= 7; ++address) {
        const std::string from = "127.0.0." + std::to_string(address);
        for (int i = 0; i < 4; ++i) {
            crowd.push_back(std::make_unique<Client>(server_.port(), from.c_str()));
            crowd.back()->Connect("idle" + std::to_string(address));
        }
    }
    for (const char* from : {"127.0.0.1", "127.0.0.9", "127.0.0.10"}) {
        Client newcomer(server_.port(), from);
        newcomer.Connect("alice");
        newcomer.Sync();
        EXPECT_NE(newcomer.userList(), "") << "served from " << from;
    }
    EXPECT_TRUE(EventLogged("closed the oldest of"));
    EXPECT_LE(EstablishedOnPort(server_.port()).size(), 12u) << "never more than the slots";
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(LimitsTest, KeepaliveProbesEveryClientConnection)
{
    const struct {
        std::vector<std::string> args;
        long seconds;  // 0: no probes
    } cases[] = {
        {{}, 60},
        {{"--keepalive", "7"}, 7},
        {{"--keepalive", "0"}, 0},
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(StartServer(c.args));
        Client client(server_.port());
        client.Connect("alice");
        client.Sync();
        const std::vector<KernelSocket> sockets = EstablishedOnPort(server_.port());
        ASSERT_EQ(sockets.size(), 1u);
        if (c.seconds == 0) {
            EXPECT_NE(sockets[0].timer, 2) << "no keepalive timer";
        } else {
            EXPECT_EQ(sockets[0].timer, 2) << c.seconds << " s: the keepalive timer runs";
            // The first probe waits the idle time, not the interval between probes.
            EXPECT_GT(sockets[0].timerTicks, static_cast<unsigned long>(c.seconds * sysconf(_SC_CLK_TCK) / 2));
            EXPECT_LE(sockets[0].timerTicks, static_cast<unsigned long>(c.seconds * sysconf(_SC_CLK_TCK)));
        }
        EXPECT_EQ(server_.Stop(), 0);
    }
}

TEST_F(LimitsTest, ReadersThatNeverReadPinLittleInTheKernel)
{
    ASSERT_NO_FATAL_FAILURE(StartServer({"--user", "alice", "--requests-per-second", "0", "--max-inbox", "100000",
                                         "--max-sessions-per-user", "100"}));
    Client bob(server_.port());
    bob.Connect("bob");
    const std::string text(3000, 'k');
    for (int i = 0; i < 600; ++i) bob.Message("alice", text);
    bob.Sync();
    // Twenty readers of a 1.8 MB inbox that never read, with small receive
    // windows, so that what waits for them stays on the server's side.
    std::vector<std::unique_ptr<Client>> stuck;
    for (int i = 0; i < 20; ++i) {
        stuck.push_back(std::make_unique<Client>(server_.port()));
        const int small = 4096;
        setsockopt(stuck.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        stuck.back()->Connect("alice");
    }
    bob.Sync();
    // The send queues grow while the replay runs: once every one has begun,
    // wait until they have stood still for a while (or two seconds have
    // passed), keeping the most each one held.
    EXPECT_TRUE(Eventually([&] {
        std::size_t begun = 0;
        for (const KernelSocket& socket : EstablishedOnPort(server_.port())) begun += socket.sendQueue > 0;
        return begun >= stuck.size();
    })) << "the replay reaches every reader";
    std::map<std::uint16_t, unsigned long> most;
    unsigned long lastTotal = 0;
    auto still = Clock::now();
    const auto deadline = Clock::now() + 2s;
    while (Clock::now() < deadline && Clock::now() - still < 300ms) {
        unsigned long total = 0;
        for (const KernelSocket& socket : EstablishedOnPort(server_.port())) {
            most[socket.remotePort] = std::max(most[socket.remotePort], socket.sendQueue);
            total += socket.sendQueue;
        }
        if (total != lastTotal) still = Clock::now();
        lastTotal = total;
        std::this_thread::sleep_for(10ms);
    }
    // The kernel counts its own overhead against the 64 KiB it is given and
    // doubles it; uncapped, each queue took the whole inbox.
    unsigned long all = 0;
    for (const auto& [port, bytes] : most) {
        EXPECT_LE(bytes, 256u * 1024) << "kernel send queue of the connection from port " << port;
        all += bytes;
    }
    EXPECT_GT(all, 20u * 32 * 1024) << "the replay did fill the queues";
    bob.Sync();
    EXPECT_EQ(bob.userList(), "2    @everyone\n2    alice\n1    bob") << "the server still answers";
    EXPECT_EQ(server_.Stop(), 0);
}

// The kernel's buffer sizes of the server's side of each connection to
// `port`, as `ss` reports them (the kernel doubles what it is given).
struct SocketBuffers {
    unsigned long send = 0;
    unsigned long receive = 0;
};
std::vector<SocketBuffers> BuffersOnPort(std::uint16_t port)
{
    const std::string command =
        "ss -tmnH state established '( sport = :" + std::to_string(port) + " )' 2>/dev/null";
    std::FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    for (std::size_t n; pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    if (pipe != nullptr) pclose(pipe);
    std::vector<SocketBuffers> found;
    for (std::size_t at = 0; (at = output.find("skmem:(", at)) != std::string::npos; ++at) {
        SocketBuffers buffers;
        const std::size_t rb = output.find(",rb", at);
        const std::size_t tb = output.find(",tb", at);
        if (rb == std::string::npos || tb == std::string::npos) break;
        buffers.receive = std::stoul(output.substr(rb + 3));
        buffers.send = std::stoul(output.substr(tb + 3));
        found.push_back(buffers);
    }
    return found;
}

TEST_F(LimitsTest, SendBufferIsTheOneFixed)
{
    if (std::system("command -v ss >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ss (iproute2)";
    ASSERT_NO_FATAL_FAILURE(StartServer({"--send-buffer-bytes", "24576"}));
    Client client(server_.port());
    client.Connect("alice");
    client.Sync();
    const std::vector<SocketBuffers> buffers = BuffersOnPort(server_.port());
    ASSERT_EQ(buffers.size(), 1u);
    EXPECT_EQ(buffers[0].send, 2u * 24576) << "the send buffer is the one given";
    EXPECT_NE(buffers[0].receive, 2u * 24576) << "the receive buffer is the kernel's";
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(LimitsTest, RefusalsAnsweredWithAnErrorFrame)
{
    ASSERT_NO_FATAL_FAILURE(StartServer({"--user", "alice", "--user", "carol", "--max-text-bytes", "100",
                                         "--max-inbox", "2", "--max-users", "3"}));
    Client bob(server_.port());
    bob.Connect("bob");  // the third user: the directory is full now
    bob.Sync();
    Client dave(server_.port());
    dave.Connect("dave");
    EXPECT_EQ(ErrorText(dave), "User directory full");

    bob.Message("carol", std::string(100, 'x'));
    EXPECT_TRUE(bob.Sync().empty()) << "100 bytes is the limit, not beyond it";
    bob.Message("carol", std::string(101, 'x'));
    EXPECT_EQ(ErrorText(bob), "Message too long");
    bob.Message("carol", "second");
    bob.Sync();
    bob.Message("carol", "third");
    EXPECT_EQ(ErrorText(bob), "Inbox full");
    for (const char* logged : {"User directory full", "Message too long", "Inbox full"}) {
        EXPECT_TRUE(EventLogged(logged)) << logged;
    }
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(LimitsTest, SessionBeyondTheCapReplacesTheOldest)
{
    // Idle connections that claim jsmith cannot keep the real jsmith out.
    ASSERT_NO_FATAL_FAILURE(StartServer({"--user", "jsmith", "--max-sessions-per-user", "2"}));
    std::vector<std::unique_ptr<Client>> squatters;
    for (int i = 0; i < 8; ++i) {
        squatters.push_back(std::make_unique<Client>(server_.port()));
        squatters.back()->Connect("jsmith");
        squatters.back()->Sync();
    }
    Client real(server_.port());
    real.Connect("jsmith");
    EXPECT_TRUE(real.Sync().empty()) << "logged on, no refusal";
    EXPECT_EQ(real.userList(), "1    @everyone\n2    jsmith");
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(squatters[i]->WaitClosed()) << "squatter " << i;
    Client bob(server_.port());
    bob.Connect("bob");
    bob.Message("jsmith", "for the real one");
    const auto frame = real.NextFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(wire::ParseServerFrame(*frame).text, "for the real one");
    EXPECT_TRUE(EventLogged("closed: replaced by a newer one"));
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(LimitsTest, MessageTheClientCouldNotTakeIsRefused)
{
    // The client's reassembly holds 4,095 bytes: a 4,000-byte text fits
    // behind a short sender, not behind a long one.
    ASSERT_NO_FATAL_FAILURE(StartServer({"--user", "alice"}));
    const std::string text(4000, 'x');
    Client shortName(server_.port());
    shortName.Connect("bob");
    shortName.Message("alice", text);
    EXPECT_TRUE(shortName.Sync().empty());
    Client longName(server_.port());
    longName.Connect(std::string(78, 'n'));
    longName.Message("alice", text);
    EXPECT_EQ(ErrorText(longName), "Message too long");

    Client alice(server_.port());
    alice.Connect("alice");
    const auto delivered = alice.Sync();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_LE(delivered[0].size() + 1, 4095u);
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(LimitsTest, NamesTheProtocolCannotCarryAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(StartServer({"--user", "bob"}));
    // As they stand in the frame: the line reader drops one leading STX or
    // CR, so it takes a second one to make a name that starts with it.
    for (const char* name : {"[STX][STX]bob", "b[x00]ob", "[CR][CR]bob", "bob[x02]", "x[x00]", "bo[CR]b"}) {
        Client client(server_.port());
        client.Send(Bytes("[STX]CONNECT[LF]") + Bytes(name) + Bytes("[LF]PC[LF]0000[ETX]"));
        EXPECT_EQ(ErrorText(client), "Invalid user name") << name;
    }
    Client bob(server_.port());
    bob.Connect("bob");
    bob.Sync();
    EXPECT_EQ(bob.userList(), "1    @everyone\n1    bob") << "no refused name made a user";
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(LimitsTest, SilentAndUnfinishedConnectionsTimeOut)
{
    ASSERT_NO_FATAL_FAILURE(StartServer({"--connect-timeout", "1", "--frame-timeout", "1"}));
    Client silent(server_.port());
    Client unfinished(server_.port());
    unfinished.Connect("bob");
    unfinished.Sync();
    unfinished.Send(Bytes("[STX]MESSAGE[LF]bob[LF]bob[LF]never ends"));
    EXPECT_TRUE(silent.WaitClosed());
    EXPECT_TRUE(unfinished.WaitClosed());
    EXPECT_TRUE(EventLogged("no CONNECT within 1 s"));
    EXPECT_TRUE(EventLogged("an unfinished frame for 1 s"));
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(LimitsTest, RequestFloodDropsOnlyTheFlooder)
{
    ASSERT_NO_FATAL_FAILURE(StartServer({"--requests-per-second", "5", "--request-burst", "10"}));
    Client calm(server_.port());
    calm.Connect("alice");
    calm.Sync();
    Client flood(server_.port());
    flood.Connect("bob");
    std::string requests;
    for (int i = 0; i < 50; ++i) requests += wire::BuildRequest(wire::RequestKind::UserList, "bob", "PC");
    flood.Send(requests);
    EXPECT_TRUE(flood.WaitClosed());
    EXPECT_TRUE(EventLogged("more than 5 requests per second"));
    calm.Sync();
    EXPECT_EQ(calm.userList(), "1    @everyone\n1    alice\n0    bob");
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(LimitsTest, SlowReaderIsDroppedAtTheOutputCapAndABigInboxStillArrives)
{
    ASSERT_NO_FATAL_FAILURE(StartServer(WithoutFloodLimits(
        {"--user", "alice", "--max-output-bytes", "65536", "--requests-per-second", "0", "--max-inbox", "100000"})));
    // A reader that never reads: what the server holds for it stops at the cap.
    Client stuck(server_.port());
    const int small = 4096;
    setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    stuck.Connect("alice");
    Client bob(server_.port());
    bob.Connect("bob");
    const std::string text(3000, 'y');
    for (int i = 0; i < 300; ++i) bob.Message("alice", text);
    bob.Sync();
    EXPECT_TRUE(EventLogged("holds more than 65536 bytes unread"));
    EXPECT_TRUE(stuck.WaitClosed());

    // 900 KB waiting, fourteen times the cap: it comes in slices as it is read.
    Client alice(server_.port());
    alice.Connect("alice");
    std::size_t count = 0;
    while (alice.NextFrame(std::chrono::milliseconds(500))) ++count;
    EXPECT_EQ(count, 300u);
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(LimitsTest, RepeatedLogOnsOfABigInboxDoNotStarveOthers)
{
    ASSERT_NO_FATAL_FAILURE(
        StartServer(WithoutFloodLimits({"--user", "alice", "--requests-per-second", "0", "--max-inbox", "100000"})));
    Client bob(server_.port());
    bob.Connect("bob");
    const std::string text(3000, 'q');
    for (int i = 0; i < 1000; ++i) bob.Message("alice", text);
    bob.Sync();
    // Eight clients that log on as alice again and again and never read.
    std::vector<std::unique_ptr<Client>> greedy;
    std::string connects;
    for (int i = 0; i < 50; ++i) connects += wire::BuildRequest(wire::RequestKind::Connect, "alice", "PC");
    for (int i = 0; i < 8; ++i) {
        greedy.push_back(std::make_unique<Client>(server_.port()));
        greedy.back()->Send(connects);
    }
    EXPECT_TRUE(Eventually([&] {
        bob.Sync();
        return bob.userList() == "2    @everyone\n2    alice\n1    bob";
    }));
    // Each is sent about a slice at a time, so bob's requests are answered
    // as they come: twenty round trips within the usual patience each.
    for (int i = 0; i < 20; ++i) {
        bob.Sync();
        EXPECT_EQ(bob.userList(), "2    @everyone\n2    alice\n1    bob") << i;
    }
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(LimitsTest, HostileFramesLeaveTheServerServingOthers)
{
    ASSERT_NO_FATAL_FAILURE(StartServer({"--user", "alice", "--max-frame-bytes", "8192"}));
    Client alice(server_.port());
    alice.Connect("alice");
    alice.Sync();
    const std::string hostile[] = {
        std::string(20000, '\0'),
        Bytes("[STX]MESSAGE[LF]") + std::string(9000, 'x'),
        Bytes("[STX]CONNECT[LF]") + std::string(100, '\xFF') + Bytes("[LF]x[LF]0000[ETX]"),
        std::string(5000, '\x03'),
        Bytes("[STX]DELMESS[LF]99999999999999999999[LF][ETX][STX]DELMESS[LF]-2147483649[LF][ETX]"),
        Bytes("[STX]CONNECT[LF]eve[LF]x[LF]0000[ETX][STX]MESSAGE[LF]eve[LF]alice[LF]a[x03]b[ETX]"),
    };
    for (const std::string& bytes : hostile) {
        Client attacker(server_.port());
        attacker.Send(bytes);
        attacker.Send(Bytes("[STX]USRLIST[LF][ETX]"));
        alice.Sync();
        EXPECT_NE(alice.userList(), "") << "alice is still served";
    }
    EXPECT_EQ(server_.Stop(), 0) << "and the server stops cleanly";
}

TEST_F(LimitsTest, FloodsDoNotFloodTheEventLog)
{
    ASSERT_NO_FATAL_FAILURE(StartServer({"--user", "alice", "--max-inbox", "1", "--requests-per-second", "5",
                                         "--request-burst", "1000"}));
    // 500 refusals of a full inbox, and 40 flooders dropped.
    Client bob(server_.port());
    bob.Connect("bob");
    for (int i = 0; i < 501; ++i) bob.Message("alice", "again");
    bob.Sync();
    std::string requests;
    for (int i = 0; i < 1100; ++i) requests += wire::BuildRequest(wire::RequestKind::UserList, "x", "PC");
    for (int i = 0; i < 40; ++i) {
        Client flood(server_.port());
        flood.Send(requests);
        EXPECT_TRUE(flood.WaitClosed());
    }
    ASSERT_EQ(server_.Stop(), 0);
    const std::vector<std::string> lines = FileLines(dir_.File("events"));
    std::size_t inboxFull = 0, dropped = 0;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("memotak-server: ", 0), 0u) << line;
        inboxFull += line.find("Inbox full") != std::string::npos;
        dropped += line.find("requests per second") != std::string::npos;
    }
    EXPECT_EQ(inboxFull, 2u) << "the first, then the count";
    EXPECT_EQ(dropped, 2u);
    EXPECT_TRUE(EventLogged("Inbox full: 'alice' holds 1 ... and 498 more like it in the last minute"));
    EXPECT_TRUE(EventLogged("more than 5 requests per second ... and 38 more like it in the last minute"));
    EXPECT_LT(lines.size(), 20u);
}

long CpuTicks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    long ticks = 0;
    // Fields 14 and 15 are user and system time; the name in field 2 has no blanks here.
    for (int i = 1; i <= 15 && stat >> field; ++i) {
        if (i >= 14) ticks += std::stol(field);
    }
    return ticks;
}

TEST_F(LimitsTest, OutOfDescriptorsPausesAcceptingWithoutSpinning)
{
    ASSERT_NO_FATAL_FAILURE(StartServer({"--user", "alice"}, [] {
        const rlimit limit{32, 32};
        setrlimit(RLIMIT_NOFILE, &limit);
    }));
    Client alice(server_.port());
    alice.Connect("alice");
    alice.Sync();
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < 40; ++i) crowd.push_back(std::make_unique<Client>(server_.port()));
    EXPECT_TRUE(EventLogged("pausing new connections"));

    // While the server has no descriptor left it serves the connections it
    // has, and does not burn a core on the ready listener.
    const long before = CpuTicks(server_.pid());
    for (int i = 0; i < 20; ++i) {
        alice.Sync();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    const long used = CpuTicks(server_.pid()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "CPU ticks used in half a second at the limit";
    EXPECT_EQ(alice.userList(), "1    @everyone\n1    alice");

    crowd.clear();
    Client later(server_.port());
    later.Connect("bob");
    later.Sync();
    EXPECT_EQ(later.userList(), "2    @everyone\n1    alice\n1    bob") << "accepting again once descriptors are free";
    EXPECT_EQ(server_.Stop(), 0) << "SIGTERM still works";
}

TEST_F(LimitsTest, AdminSocketModeDecidesWhoMayUseIt)
{
    ASSERT_NO_FATAL_FAILURE(StartServer({"--user", "alice", "--admin-socket-mode", "0600"}));
    struct stat info {};
    ASSERT_EQ(stat(dir_.File("admin.sock").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(Cli({"users"}).exitCode, 0) << "the owner may";
    if (geteuid() != 0) GTEST_SKIP() << "another user's refusal needs root to become that user";
    chmod(dir_.File("").c_str(), 0755);
    const CliResult other = RunCli({"users", "--socket", dir_.File("admin.sock")}, [] {
        if (setgid(65534) == 0) (void)setuid(65534);
    });
    EXPECT_EQ(other.exitCode, 2);
    EXPECT_NE(other.errors.find("Permission denied"), std::string::npos) << other.errors;
}

}  // namespace

// max-connections is all an administrator sets: the open-file limit is
// raised to fit it as far as the hard limit allows, and a hard limit that
// cannot hold it is told at start instead of found when clients are refused.
TEST(OpenFileLimit, FollowsMaxConnectionsOrSaysWhyItCannot)
{
    struct Case {
        rlim_t soft, hard;
        const char* said;
        rlim_t softAfter;
    };
    const Case cases[] = {
        {256, 2048, "open-file limit raised from 256 to 564 for max-connections 500", 564},
        {256, 256, "max-connections 500 needs about 564 open files, but the server may open only 256: "
                   "connections beyond about 192 will be refused", 256},
        {1024, 1024, nullptr, 1024},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ServerProcess server;
        ASSERT_NO_FATAL_FAILURE(server.Start({"--port", "0", "--database", dir.File("memotak.db"), "--max-connections",
                                              "500"},
                                             dir.File("events"), [&c] {
                                                 const rlimit limit{c.soft, c.hard};
                                                 setrlimit(RLIMIT_NOFILE, &limit);
                                             }));
        bool said = false;
        bool saidAny = false;
        for (const std::string& line : FileLines(dir.File("events"))) {
            if (c.said != nullptr && line.find(c.said) != std::string::npos) said = true;
            if (line.find("open-file limit") != std::string::npos || line.find("open files") != std::string::npos) {
                saidAny = true;
            }
        }
        EXPECT_EQ(said || c.said == nullptr, true) << c.soft << "/" << c.hard;
        if (c.said == nullptr) EXPECT_FALSE(saidAny) << "a limit that fits is not mentioned";
        std::ifstream limits("/proc/" + std::to_string(server.pid()) + "/limits");
        std::string line;
        rlim_t soft = 0;
        while (std::getline(limits, line)) {
            if (line.rfind("Max open files", 0) == 0) soft = std::stoul(line.substr(26));
        }
        EXPECT_EQ(soft, c.softAfter) << c.soft << "/" << c.hard;
        EXPECT_EQ(server.Stop(), 0);
    }
}

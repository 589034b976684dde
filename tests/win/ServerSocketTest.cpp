// The connection against a loopback peer that plays the server: greeting,
// reassembly, what it hands on, the send queue, the drop paths and
// re-connection.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ServerSocket.h"
#include "TableRows.h"
#include "WinTestSupport.h"
#include "WireText.h"

using testing_wire::Bytes;

namespace {

// The account name is asked from Windows at run time, so the frames expected below match under
// whichever account the tests run.
std::string LocalUser()
{
    char name[512];
    DWORD size = sizeof name;
    ::GetUserNameA(name, &size);
    return name;
}

std::string LocalComputer()
{
    char name[512];
    DWORD size = sizeof name;
    ::GetComputerNameA(name, &size);
    return name;
}

// Builds a complete frame as the server sends it: stamp, sender, id and text, each on its own
// line, closed by ETX. With id 7 and the default text it is 44 bytes long, of which the text takes
// 5.
std::string MessageFrame(int id, std::string_view text = "Hello")
{
    return Bytes("[STX]MESSAGE[LF]2002-05-17 10:20:30[LF]mjones[LF]") + std::to_string(id) + "\n" +
           std::string(text) + "\x03";
}

// A connection that counts its failed attempts.
class CountingConnection : public CServerSocket {
public:
    using CServerSocket::CServerSocket;
    int failedAttempts = 0;

protected:
    void OnConnect(int error) override
    {
        // The count goes up before the base class reacts, and only for a nonzero error, so a
        // successful connect leaves it alone.
        if (error != 0) ++failedAttempts;
        CServerSocket::OnConnect(error);
    }
};

// What the connection hands on, as its owner sees it.
class RecordedEvents : public IServerEvents {
public:
    // Kept in order of arrival, so tests can check the sequence as well as the content.
    std::vector<Message> messages;
    std::vector<std::string> errors;
    int failedReads = 0;

    std::vector<int> MessageIds() const
    {
        std::vector<int> ids;
        for (const Message& message : messages) ids.push_back(message.id);
        return ids;
    }

private:
    void OnMessageReceived(const Message& message) override { messages.push_back(message); }
    void OnServerError(const CString& text) override { errors.push_back(text.Str()); }
    void OnReadFailed() override { ++failedReads; }
    void OnSecureConnectionRefused(const CString& text) override { refusals.push_back(text.Str()); }

public:
    std::vector<std::string> refusals;
};

// The listener, the accepted peer and the greeting it read come from LoopbackServer. Each test
// starts with a connection that is already up and greeted, because SetUp creates the socket before
// it connects.
class ServerSocketTest : public testing::Test, protected LoopbackServer {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(connection.Create());
        Connect();
    }

    void Connect() { ConnectAndGreet(connection); }

    static std::string ExpectedGreeting()
    {
        return Bytes("[STX]CONNECT[LF]") + LocalUser() + "\n" + LocalComputer() + Bytes("[LF]0000[ETX]");
    }

    // Waits for at least this many messages. A test that must rule out extra ones compares the ids
    // afterwards.
    bool PumpUntilMessages(size_t count)
    {
        return PumpUntil([&] { return events.messages.size() >= count; });
    }

    // Declared before the connection, which holds a pointer to it: members are destroyed in
    // reverse order, so the receiver outlives the connection.
    RecordedEvents events;
    CountingConnection connection{&events};
};

TEST_F(ServerSocketTest, GreetsWithConnectOncePerConnection)
{
    EXPECT_EQ(greeting, ExpectedGreeting());
    // The greeting has been read already, so anything that arrives during this extra wait would be
    // a second one.
    EXPECT_EQ(peer->ReceiveFor(300), "");
    EXPECT_EQ(std::string(connection.userName), LocalUser());
}

TEST_F(ServerSocketTest, HandsOnTwoFramesOfOneReadInOrder)
{
    // Both frames go out in one send. The second has a stamp that is no date and a sender with
    // trailing blanks: it must still be handed on, with an invalid time and the blanks kept.
    peer->Send(MessageFrame(1, "first") + Bytes("[STX]MESSAGE[LF]bad stamp[LF]tkline  [LF]2[LF]second[ETX]"));
    ASSERT_TRUE(PumpUntilMessages(2));
    EXPECT_EQ(events.MessageIds(), (std::vector<int>{1, 2}));
    const Message& first = events.messages[0];
    EXPECT_EQ(std::string(first.text), "first");
    EXPECT_EQ(std::string(first.sender), "mjones");
    EXPECT_EQ(first.received, COleDateTime(2002, 5, 17, 10, 20, 30));
    const Message& second = events.messages[1];
    EXPECT_EQ(std::string(second.sender), "tkline  ");
    EXPECT_EQ(second.received.GetStatus(), COleDateTime::invalid);
}

TEST_F(ServerSocketTest, HandlesAFrameSplitOverTwoReadsWhenItsEtxArrives)
{
    const std::string frame = MessageFrame(7);
    // The cut after 20 bytes falls inside the stamp: STX, MESSAGE and LF take 9, the date and the
    // blank behind it 11. Nothing may be handed on until the rest brings the ETX.
    peer->Send(frame.substr(0, 20));
    ASSERT_TRUE(PumpUntil([&] { return connection.WaitingBytes() == 20u; }));
    EXPECT_TRUE(events.messages.empty());
    peer->Send(frame.substr(20));
    ASSERT_TRUE(PumpUntilMessages(1));
    EXPECT_EQ(connection.WaitingBytes(), 0u);
}

TEST_F(ServerSocketTest, LosesNoFrameBehindAStrayNul)
{
    // The NUL sits inside the user list. Code that treated the buffer as a C string would stop
    // there and never reach the message behind it.
    peer->Send(Bytes("[STX]USRLIST[LF]1    a[x00]b[ETX]") + MessageFrame(3));
    ASSERT_TRUE(PumpUntilMessages(1));
    EXPECT_EQ(connection.userListReady, 1);
    // The length 8 is given because the literal holds a NUL: without it the expected string would
    // end after the "a".
    EXPECT_EQ(connection.userList.Str(), std::string("1    a\0b", 8));
}

// A user list holds every user of the office in one frame.
TEST_F(ServerSocketTest, TakesTheUserListOfALargeOffice)
{
    std::string list;
    // The 2000 lines add up to 52889 bytes, far more than ten times 4095 but, with the frame
    // around them, still below the 65536 the connection can hold.
    for (int i = 0; i < 2000; ++i) list += (i ? "\n" : "") + std::string("1    colleague.number.") + std::to_string(i);
    ASSERT_GT(list.size(), 4095u * 10);
    peer->Send(Bytes("[STX]USRLIST[LF]") + list + Bytes("[ETX]"));
    ASSERT_TRUE(PumpUntil([&] { return connection.userListReady == 1; }));
    EXPECT_EQ(connection.userList.Str(), list);
    EXPECT_EQ(connection.connected, 1);
}

TEST_F(ServerSocketTest, TakesAFrameOf64KiBWholeButDropsOn64KiBWithoutEtx)
{
    constexpr size_t limit = 65536;
    const std::string header = MessageFrame(9, "");
    // The header's own ETX is cut off and put back behind the filler. The header is 39 bytes, so
    // 65497 filler bytes bring the frame to exactly 65536, and the text handed on has that same
    // length of 65497.
    const std::string frame = header.substr(0, header.size() - 1) + std::string(limit - header.size(), 'x') + "\x03";
    ASSERT_EQ(frame.size(), limit);
    peer->Send(frame);
    ASSERT_TRUE(PumpUntilMessages(1));
    EXPECT_EQ(events.messages[0].text.GetLength(), static_cast<int>(limit - header.size()));

    // The byte after a full buffer brings the read event that finds no room.
    peer->Send(std::string(limit, 'y'));
    // A buffer that is exactly full is no reason to drop yet, so the connection must still be up
    // here.
    ASSERT_TRUE(PumpUntil([&] { return connection.WaitingBytes() == limit; }));
    EXPECT_EQ(connection.connected, 1);
    peer->Send("z");
    EXPECT_TRUE(PumpUntil([&] { return connection.connected == 0; }));
    EXPECT_FALSE(connection.Greeted());
    EXPECT_TRUE(peer->ClosedByClient());
}

TEST_F(ServerSocketTest, ReconnectsOnTheSecondTickAfterTheServerCloses)
{
    peer->Send(Bytes("[STX]MESSAGE[LF]half a fra"));  // left waiting when the connection goes
    ASSERT_TRUE(PumpUntil([&] { return connection.WaitingBytes() > 0; }));
    peer->Close();
    ASSERT_TRUE(PumpUntil([&] { return connection.connected == 0; }));
    EXPECT_FALSE(connection.Greeted());
    EXPECT_EQ(connection.GetSocketHandle(), INVALID_SOCKET);

    connection.TryConnect("127.0.0.1", listener.Port());  // first tick: a new socket, no attempt
    EXPECT_NE(connection.GetSocketHandle(), INVALID_SOCKET);
    EXPECT_FALSE(listener.Accept(300).has_value());

    Connect();  // second tick: the attempt
    EXPECT_EQ(greeting, ExpectedGreeting());
    // This list is only recognised if the half frame of the old connection was forgotten.
    // Otherwise its bytes would stand in front of the new frame.
    peer->Send(Bytes("[STX]USRLIST[LF]0    tkline[ETX]"));
    ASSERT_TRUE(PumpUntil([&] { return connection.userListReady == 1; }));
    EXPECT_EQ(std::string(connection.userList), "0    tkline");
}

// A server that refuses the log-on (the name is proven to be another's,
// sign-on or encryption is required) answers CONNECT with an ERROR and
// closes, on every retry: the user hears it once, not a box a second,
// until a log-on passes.
TEST_F(ServerSocketTest, ALogOnRefusedOnEveryRetryIsToldOnce)
{
    const std::string refusal = "Signed on as jsmith; cannot log on as mjones";
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            connection.TryConnect("127.0.0.1", listener.Port());  // the tick that makes the socket anew
            Connect();
        }
        peer->Send(Bytes("[STX]") + refusal + Bytes("[LF]ERROR[ETX]"));
        peer->Close();
        ASSERT_TRUE(PumpUntil([&] { return connection.connected == 0; }));
    }
    EXPECT_EQ(events.errors, std::vector<std::string>{refusal});
    // A log-on that passes (its first frame is no refusal); later errors on
    // it are the server's word on what the user did, each told.
    connection.TryConnect("127.0.0.1", listener.Port());
    Connect();
    peer->Send(MessageFrame(1) + Bytes("[STX]No such user[LF]ERROR[ETX][STX]No such user[LF]ERROR[ETX]"));
    ASSERT_TRUE(PumpUntil([&] { return events.errors.size() == 3; }));
    peer->Close();
    ASSERT_TRUE(PumpUntil([&] { return connection.connected == 0; }));
    // Refused again: news again.
    connection.TryConnect("127.0.0.1", listener.Port());
    Connect();
    peer->Send(Bytes("[STX]") + refusal + Bytes("[LF]ERROR[ETX]"));
    ASSERT_TRUE(PumpUntil([&] { return events.errors.size() == 4; }));
    EXPECT_EQ(events.errors.back(), refusal);
}

// Refusals that take turns (a wrong secret, then too many sign-ons from
// this computer, then the wrong secret again) are each told once.
TEST_F(ServerSocketTest, RefusalsTakingTurnsAreEachToldOnce)
{
    const std::vector<std::string> refusals = {"The name belongs to another computer",
                                               "Too many sign-ons from this computer: try again in a minute"};
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (attempt > 0) {
            connection.TryConnect("127.0.0.1", listener.Port());
            Connect();
        }
        peer->Send(Bytes("[STX]") + refusals[attempt % 2] + Bytes("[LF]ERROR[ETX]"));
        peer->Close();
        ASSERT_TRUE(PumpUntil([&] { return connection.connected == 0; }));
    }
    EXPECT_EQ(events.errors, refusals);
}

TEST_F(ServerSocketTest, RetriesAFailedAttemptAtTheNextTick)
{
    peer->Close();
    ASSERT_TRUE(PumpUntil([&] { return connection.connected == 0; }));
    connection.TryConnect("127.0.0.1", listener.Port());

    // Nothing listens on this port: the attempt fails silently.
    std::optional<LoopbackListener> closed;
    // The listener lives just long enough to learn a port number that was free a moment ago.
    closed.emplace();
    const unsigned short port = closed->Port();
    closed.reset();
    connection.TryConnect("127.0.0.1", port);
    ASSERT_TRUE(PumpUntil([&] { return connection.failedAttempts == 1; }));
    EXPECT_EQ(connection.connected, 0);
    EXPECT_TRUE(events.errors.empty() && events.failedReads == 0);

    // One call is enough here, unlike after a close by the server: a failed attempt costs no extra
    // tick for a new socket.
    connection.TryConnect("127.0.0.1", listener.Port());
    peer = listener.Accept();
    ASSERT_TRUE(peer.has_value());
    EXPECT_TRUE(PumpUntil([&] { return connection.connected == 1; }));
}

// The frame is written in the notation that Bytes translates. The error texts are listed in the
// order they must arrive, and an empty list means the frame must report nothing.
struct ErrorFrameCase {
    const char* name;
    const char* frame;
    std::vector<std::string> errorTexts;
};

class ErrorFrameTest : public ServerSocketTest, public testing::WithParamInterface<ErrorFrameCase> {};

TEST_P(ErrorFrameTest, HandsOnTheServersErrorText)
{
    // The empty user list serves as an end mark. Frames are handled in order, so once
    // userListReady is 1 the error frame has been dealt with, and even "no error" can be checked
    // without a fixed wait.
    peer->Send(Bytes(GetParam().frame) + Bytes("[STX]USRLIST[ETX]"));
    ASSERT_TRUE(PumpUntil([&] { return connection.userListReady == 1; }));
    EXPECT_EQ(events.errors, GetParam().errorTexts);
    EXPECT_EQ(connection.connected, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ErrorFrameTest,
    testing::Values(ErrorFrameCase{"ErrorWordLast", "[STX]No such user[LF]ERROR[ETX]", {"No such user"}},
                    ErrorFrameCase{"LineFeedAfterErrorWordIsIgnored", "[STX]Disk full[LF]ERROR[LF][ETX]", {}},
                    ErrorFrameCase{"TwoInOneRead", "[STX]A[LF]ERROR[ETX][STX]B[LF]ERROR[ETX]", {"A", "B"}}),
    RowName<ErrorFrameCase>);

TEST_F(ServerSocketTest, AUserListRequestWaitsForItsReply)
{
    // Set by hand as if an earlier list had arrived, so that the request can be seen to clear it.
    connection.userListReady = 1;
    ASSERT_TRUE(connection.SendRequest(wire::RequestKind::UserList));
    EXPECT_EQ(connection.userListReady, 0);
    // Ten bytes are the whole request: STX, the seven letters of USRLIST, LF and ETX.
    EXPECT_EQ(peer->ReceiveAtLeast(10), Bytes("[STX]USRLIST[LF][ETX]"));
    peer->Send(Bytes("[STX]USRLIST[LF]1    alice[ETX]"));
    ASSERT_TRUE(PumpUntil([&] { return connection.userListReady == 1; }));
    EXPECT_EQ(std::string(connection.userList), "1    alice");
}

// The send queue: what the user asks for goes out whole and in order, behind
// the greeting; nothing is kept for another connection.
class SendQueueTest : public testing::Test {
protected:
    // Connected at the socket, with the greeting not yet sent: the events
    // that report the connection wait in the queue, unhandled.
    void ConnectWithoutEvents()
    {
        ASSERT_TRUE(connection.Create());
        connection.TryConnect("127.0.0.1", listener.Port());
        // Accepting without running the message loop is what keeps the socket's events queued.
        // FD_CONNECT is then handed over by hand, which marks the connection as up but does not
        // yet send the greeting.
        peer = listener.AcceptWithoutPumping();
        ASSERT_TRUE(peer.has_value());
        connection.HandleEvent(FD_CONNECT, 0);
        ASSERT_EQ(connection.connected, 1);
        ASSERT_FALSE(connection.Greeted());
    }

    static std::string Greeting() { return Bytes("[STX]CONNECT[LF]") + LocalUser() + "\n" + LocalComputer() + Bytes("[LF]0000[ETX]"); }

    LoopbackListener listener;
    CServerSocket connection;
    std::optional<LoopbackPeer> peer;
};

TEST_F(SendQueueTest, RefusesARequestWhileTheConnectionIsDown)
{
    ASSERT_TRUE(connection.Create());
    EXPECT_FALSE(connection.SendRequest(wire::RequestKind::Message, "bob", "lost?"));
    // A refused request must not stay behind in the queue, or it would go out on a later
    // connection.
    EXPECT_EQ(connection.QueuedRequests(), 0u);
}

TEST_F(SendQueueTest, SendsWhatWaitedBeforeTheGreetingBehindIt)
{
    ConnectWithoutEvents();
    EXPECT_TRUE(connection.SendRequest(wire::RequestKind::Message, "bob", "early"));
    EXPECT_TRUE(connection.SendRequest(wire::RequestKind::DeleteMessage, wire::FormatMessageId(42)));
    // Both requests were accepted although the greeting is still due. They may reach the peer only
    // behind it, in the order they were made.
    EXPECT_EQ(connection.QueuedRequests(), 2u);

    const std::string expected = Greeting() + Bytes("[STX]MESSAGE[LF]") + LocalUser() + Bytes("[LF]bob[LF]early[ETX]") +
                                 Bytes("[STX]DELMESS[LF]42        [LF][ETX]");
    EXPECT_EQ(peer->ReceiveAtLeast(expected.size()), expected);
    EXPECT_EQ(connection.QueuedRequests(), 0u);
}

TEST_F(SendQueueTest, DrainsWhatTheSocketCouldNotTakeInOrder)
{
    ConnectWithoutEvents();
    ASSERT_TRUE(PumpUntil([&] { return connection.Greeted(); }));
    std::string expected = Greeting();
    // Far more than the socket buffers while the peer reads nothing.
    for (int i = 0; i < 2000; ++i) {
        // The number in front makes each text different, so a lost, repeated or swapped frame
        // shows in the comparison. The texts alone come to over 8 million bytes.
        const std::string text = std::to_string(i) + std::string(4000, 'x');
        ASSERT_TRUE(connection.SendRequest(wire::RequestKind::Message, "bob", text));
        expected += Bytes("[STX]MESSAGE[LF]") + LocalUser() + Bytes("[LF]bob[LF]") + text + Bytes("[ETX]");
    }
    // Proves that the socket really refused some of the data. Without a backlog the test would say
    // nothing about draining.
    EXPECT_GT(connection.QueuedRequests(), 0u);
    const std::string received = peer->ReceiveAtLeast(expected.size(), 20000);
    // Compared as a plain truth value, so that a failure prints two sizes instead of megabytes of
    // text.
    EXPECT_TRUE(received == expected) << "received " << received.size() << " of " << expected.size() << " bytes";
    EXPECT_EQ(connection.QueuedRequests(), 0u);
}

TEST_F(SendQueueTest, ForgetsWhatWaitedWhenTheConnectionDrops)
{
    ConnectWithoutEvents();
    connection.SendRequest(wire::RequestKind::Message, "bob", "for the old connection");
    connection.HandleEvent(FD_CLOSE, 0);  // the server goes before the greeting
    EXPECT_EQ(connection.connected, 0);
    EXPECT_EQ(connection.QueuedRequests(), 0u);

    connection.TryConnect("127.0.0.1", listener.Port());  // a new socket
    connection.TryConnect("127.0.0.1", listener.Port());  // the attempt
    peer = listener.Accept();
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->ReceiveAtLeast(Greeting().size()), Greeting());
    // The request from before the drop would turn up here, behind the new greeting, if the queue
    // had survived.
    EXPECT_EQ(peer->ReceiveFor(300), "");
}

// Host names are looked up in the background: the attempt goes on once the
// name is known, and a name that is not known fails like any attempt.
TEST(ServerSocketLookup, ConnectsToAHostGivenByName)
{
    LoopbackListener listener;
    CServerSocket connection;
    ASSERT_TRUE(connection.Create());
    connection.TryConnect("localhost", listener.Port());
    // The attempt returns before it has succeeded. The connection comes up while events are
    // handled in the waits below.
    EXPECT_EQ(connection.connected, 0);
    std::optional<LoopbackPeer> peer = listener.Accept(10000);
    ASSERT_TRUE(peer.has_value());
    EXPECT_TRUE(PumpUntil([&] { return connection.Greeted(); }));
}

TEST(ServerSocketLookup, AnUnknownNameFailsQuietlyAndTheNextAttemptWorks)
{
    LoopbackListener listener;
    CountingConnection connection;
    ASSERT_TRUE(connection.Create());
    // The top-level name "invalid" is reserved and never resolves, so this fails on any properly
    // set up network. The longer limit leaves time for a slow look-up.
    connection.TryConnect("no-such-host.invalid", listener.Port());
    ASSERT_TRUE(PumpUntil([&] { return connection.failedAttempts == 1; }, 15000));
    EXPECT_EQ(connection.connected, 0);
    // A failed look-up leaves the socket usable: the next call already makes the attempt.
    connection.TryConnect("127.0.0.1", listener.Port());
    EXPECT_TRUE(listener.Accept().has_value());
}

// A resolver for the made-up names of the tests: every name stands for the
// dotted addresses in `addresses`, in that order, after `delayMs` (a slow
// resolver). It notes how many lookups ran at once and how many ended.
struct MadeUpNames {
    std::vector<std::string> addresses;
    std::atomic<int> delayMs{0};
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};
};
MadeUpNames madeUp;

int MadeUpLookup(const std::string&, unsigned short port, std::vector<CHostResolver::Address>& found)
{
    const int running = ++madeUp.running;
    for (int most = madeUp.mostRunning; running > most && !madeUp.mostRunning.compare_exchange_weak(most, running);) {
    }
    ++madeUp.started;
    if (madeUp.delayMs > 0) ::Sleep(static_cast<DWORD>(madeUp.delayMs.load()));
    for (const std::string& text : madeUp.addresses) {
        std::vector<CHostResolver::Address> one;
        if (CHostResolver::SystemLookup(text, port, one) == 0) found.push_back(one.front());
    }
    --madeUp.running;
    ++madeUp.ended;
    return found.empty() ? WSAHOST_NOT_FOUND : 0;
}

// A name of several addresses: each attempt of the main window's timer goes
// to the next one, so the connection fails over to a server that answers.
class ServerSocketAddresses : public testing::Test {
protected:
    void SetUp() override
    {
        madeUp.addresses.clear();
        madeUp.delayMs = 0;
        madeUp.started = madeUp.ended = madeUp.running = madeUp.mostRunning = 0;
        ASSERT_TRUE(connection.Create());
    }

    void TearDown() override { EXPECT_TRUE(events.errors.empty() && events.failedReads == 0); }

    // One tick of the main window's timer while the connection is down, and
    // what follows it until the attempt's outcome is known (or a second has
    // passed, as the timer would let it). True once connected.
    bool Tick(const char* host, unsigned short port)
    {
        const int failed = connection.failedAttempts;
        connection.TryConnect(host, port);
        PumpUntil([&] { return connection.connected == 1 || connection.failedAttempts > failed; }, 1000);
        return connection.connected == 1;
    }

    // Ticks until connected; the number of the tick that connected, or 0.
    int TicksToConnect(const char* host, unsigned short port, int most = 6)
    {
        for (int tick = 1; tick <= most; ++tick) {
            if (Tick(host, port)) return tick;
        }
        return 0;
    }

    RecordedEvents events;
    CountingConnection connection{&events, ConnectionSecurity{}, MadeUpLookup};
};

struct FailoverCase {
    const char* name;
    std::vector<std::string> addresses;  // of the name; the last one accepts
};

class FailoverTest : public ServerSocketAddresses, public testing::WithParamInterface<FailoverCase> {};

TEST_P(FailoverTest, TheFirstAddressRefusingTheNextTickConnectsToTheSecond)
{
    LoopbackListener accepting(GetParam().addresses.back().c_str());
    ASSERT_TRUE(accepting.Listening());
    madeUp.addresses = GetParam().addresses;

    // The first tick looks the name up and tries the first address, where
    // nothing listens at the port; the second tick tries the second.
    EXPECT_EQ(TicksToConnect("two.test", accepting.Port()), static_cast<int>(GetParam().addresses.size()));
    EXPECT_EQ(connection.failedAttempts, static_cast<int>(GetParam().addresses.size()) - 1);
    EXPECT_EQ(madeUp.started, 1);
    std::optional<LoopbackPeer> peer = accepting.Accept();
    ASSERT_TRUE(peer.has_value());
    EXPECT_NE(peer->ReceiveFrame().find("CONNECT"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Names, FailoverTest,
    testing::Values(FailoverCase{"TwoIPv4Addresses", {"127.0.0.2", "127.0.0.3"}},
                    FailoverCase{"IPv6ThenIPv4", {"::1", "127.0.0.3"}},
                    FailoverCase{"IPv4ThenIPv6", {"127.0.0.2", "::1"}},
                    FailoverCase{"ThreeAddresses", {"127.0.0.2", "127.0.0.4", "127.0.0.3"}}),
    RowName<FailoverCase>);

// An address that answers nothing at all, as a machine that has gone: a
// listener whose queue is full and that never takes a connection, so the
// system drops every further SYN and the attempt waits.
class SilentAddress {
public:
    explicit SilentAddress(const char* address) : listener_(socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = ::inet_addr(address);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(listener_, 0) != 0) return;
        int length = sizeof local;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length);
        // Fill the queue until a connection does not complete.
        for (int i = 0; i < 8; ++i) {
            const SOCKET filler = ::socket(AF_INET, SOCK_STREAM, 0);
            fillers_.push_back(filler);
            u_long nonBlocking = 1;
            ::ioctlsocket(filler, FIONBIO, &nonBlocking);
            ::connect(filler, reinterpret_cast<sockaddr*>(&local), sizeof local);
            fd_set writable;
            FD_ZERO(&writable);
            FD_SET(filler, &writable);
            timeval wait{0, 300000};
            if (::select(0, nullptr, &writable, nullptr, &wait) == 0) {
                port_ = ::ntohs(local.sin_port);
                return;
            }
        }
    }
    ~SilentAddress()
    {
        for (SOCKET filler : fillers_) ::closesocket(filler);
        ::closesocket(listener_);
    }
    // 0 when the queue could not be filled.
    unsigned short Port() const { return port_; }

private:
    SOCKET listener_;
    std::vector<SOCKET> fillers_;
    unsigned short port_ = 0;
};

TEST_F(ServerSocketAddresses, AnAddressThatAnswersNothingGivesWayToTheNextWithinAFewTicks)
{
    SilentAddress silent("127.0.0.2");
    if (silent.Port() == 0) GTEST_SKIP() << "this system does not leave a connection to a full queue unanswered";
    LoopbackListener accepting("127.0.0.3", silent.Port());
    ASSERT_TRUE(accepting.Listening());
    madeUp.addresses = {"127.0.0.2", "127.0.0.3"};

    const int tick = TicksToConnect("two.test", silent.Port(), 10);
    EXPECT_GE(tick, 2);
    EXPECT_LE(tick, 7);
    EXPECT_TRUE(accepting.Accept().has_value());
}

TEST_F(ServerSocketAddresses, WhenItsServerGoesTheConnectionMovesToTheNextAddressAndBackAgain)
{
    LoopbackListener second("127.0.0.3");
    LoopbackListener first("127.0.0.2", second.Port());
    ASSERT_TRUE(first.Listening() && second.Listening());
    madeUp.addresses = {"127.0.0.2", "127.0.0.3"};
    const unsigned short port = second.Port();

    ASSERT_EQ(TicksToConnect("two.test", port), 1);
    std::optional<LoopbackPeer> peer = first.Accept();
    ASSERT_TRUE(peer.has_value());
    ASSERT_TRUE(PumpUntil([&] { return connection.Greeted(); }));

    // Its server goes: the first tick makes a new socket, the second
    // connects to the other address, which answers.
    peer->Close();
    ASSERT_TRUE(PumpUntil([&] { return connection.connected == 0; }));
    EXPECT_EQ(TicksToConnect("two.test", port), 2);
    peer = second.Accept();
    ASSERT_TRUE(peer.has_value());
    EXPECT_NE(peer->ReceiveFrame().find("CONNECT"), std::string::npos);
    EXPECT_EQ(connection.failedAttempts, 0);

    // And when that one goes, the name is looked up afresh and its first
    // address has its turn again.
    peer->Close();
    ASSERT_TRUE(PumpUntil([&] { return connection.connected == 0; }));
    EXPECT_EQ(TicksToConnect("two.test", port), 2);
    EXPECT_TRUE(first.Accept().has_value());
    EXPECT_EQ(madeUp.started, 2);
}

TEST_F(ServerSocketAddresses, ConnectsToIPv6Loopback)
{
    LoopbackListener listener("::1");
    ASSERT_TRUE(listener.Listening());
    EXPECT_EQ(TicksToConnect("::1", listener.Port()), 1);
    std::optional<LoopbackPeer> peer = listener.Accept();
    ASSERT_TRUE(peer.has_value());
    EXPECT_NE(peer->ReceiveFrame().find("CONNECT"), std::string::npos);
    EXPECT_EQ(madeUp.started, 0);  // a dotted address needs no lookup
}

TEST_F(ServerSocketAddresses, ANameThatDoesNotResolveFailsEveryTickQuietly)
{
    LoopbackListener listener;
    // Nothing resolves: every tick is one failed attempt and shows nothing.
    for (int tick = 1; tick <= 3; ++tick) {
        EXPECT_FALSE(Tick("nowhere.test", listener.Port()));
        EXPECT_EQ(connection.failedAttempts, tick);
        EXPECT_NE(connection.GetSocketHandle(), INVALID_SOCKET);
    }
    EXPECT_EQ(madeUp.started, 3);
    EXPECT_FALSE(listener.Accept(200).has_value());

    // Once it resolves, the next tick connects.
    madeUp.addresses = {"127.0.0.1"};
    EXPECT_EQ(TicksToConnect("nowhere.test", listener.Port()), 1);
}

TEST_F(ServerSocketAddresses, ASlowResolverHasOneLookupUnderWayWhateverTheTicks)
{
    LoopbackListener listener;
    madeUp.addresses = {"127.0.0.1"};
    madeUp.delayMs = 400;
    for (int tick = 0; tick < 8 && connection.connected == 0; ++tick) {
        connection.TryConnect("slow.test", listener.Port());
        PumpFor(100);
    }
    EXPECT_TRUE(PumpUntil([&] { return connection.connected == 1; }));
    EXPECT_EQ(madeUp.mostRunning, 1);
    EXPECT_EQ(madeUp.started, 1);
    EXPECT_TRUE(listener.Accept().has_value());
}

TEST_F(ServerSocketAddresses, ANameOfManyAddressesKeepsABoundedList)
{
    LoopbackListener listener("127.0.0.1");
    for (int i = 0; i < 1000; ++i) madeUp.addresses.push_back("127.0.1." + std::to_string(i % 250 + 1));
    for (int i = 0; i < 1000; ++i) madeUp.addresses.push_back("127.0." + std::to_string(i / 250 + 2) + "." + std::to_string(i % 250 + 1));
    EXPECT_FALSE(Tick("many.test", listener.Port()));
    EXPECT_GE(connection.Addresses().Count(), 2u);
    EXPECT_LE(connection.Addresses().Count(), 64u);
}

// The connection goes (the program ends) while its name is being looked up:
// its destruction waits for the lookup, and nothing arrives afterwards.
TEST(ServerSocketLookupEnd, DestroyingTheConnectionDuringALookupWaitsForItAndHearsNothingAfter)
{
    madeUp.addresses = {"127.0.0.1"};
    madeUp.delayMs = 300;
    madeUp.started = madeUp.ended = 0;
    LoopbackListener listener;
    RecordedEvents events;
    auto connection = std::make_unique<CountingConnection>(&events, ConnectionSecurity{}, MadeUpLookup);
    ASSERT_TRUE(connection->Create());
    connection->TryConnect("slow.test", listener.Port());
    ASSERT_TRUE(PumpUntil([&] { return madeUp.started == 1; }));
    EXPECT_TRUE(connection->Addresses().Busy());
    connection.reset();
    EXPECT_EQ(madeUp.ended, 1);  // the lookup thread ended before its owner
    PumpPending();  // what it could have posted waits in the queue by now
    EXPECT_FALSE(listener.Accept(200).has_value());
    EXPECT_TRUE(events.errors.empty() && events.failedReads == 0);
}

TEST(ServerSocketLookupEnd, DestroyingTheConnectionDuringARealLookupIsClean)
{
    LoopbackListener listener;
    for (int i = 0; i < 20; ++i) {
        auto connection = std::make_unique<CServerSocket>();
        ASSERT_TRUE(connection->Create());
        connection->TryConnect("localhost", listener.Port());
        if (i % 2 == 1) PumpPending();
    }
    PumpPending();
}

}  // namespace

// The connection against a loopback peer that plays the server: greeting,
// reassembly, what it hands on, the send queue, the drop paths and
// re-connection.
#include <gtest/gtest.h>

#include "ServerSocket.h"
#include "TableRows.h"
#include "WinTestSupport.h"
#include "WireText.h"

using testing_wire::Bytes;

namespace {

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
        if (error != 0) ++failedAttempts;
        CServerSocket::OnConnect(error);
    }
};

// What the connection hands on, as its owner sees it.
class RecordedEvents : public IServerEvents {
public:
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

    bool PumpUntilMessages(size_t count)
    {
        return PumpUntil([&] { return events.messages.size() >= count; });
    }

    RecordedEvents events;
    CountingConnection connection{&events};
};

TEST_F(ServerSocketTest, GreetsWithConnectOncePerConnection)
{
    EXPECT_EQ(greeting, ExpectedGreeting());
    EXPECT_EQ(peer->ReceiveFor(300), "");
    EXPECT_EQ(std::string(connection.userName), LocalUser());
}

TEST_F(ServerSocketTest, HandsOnTwoFramesOfOneReadInOrder)
{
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
    peer->Send(frame.substr(0, 20));
    ASSERT_TRUE(PumpUntil([&] { return connection.WaitingBytes() == 20u; }));
    EXPECT_TRUE(events.messages.empty());
    peer->Send(frame.substr(20));
    ASSERT_TRUE(PumpUntilMessages(1));
    EXPECT_EQ(connection.WaitingBytes(), 0u);
}

TEST_F(ServerSocketTest, LosesNoFrameBehindAStrayNul)
{
    peer->Send(Bytes("[STX]USRLIST[LF]1    a[x00]b[ETX]") + MessageFrame(3));
    ASSERT_TRUE(PumpUntilMessages(1));
    EXPECT_EQ(connection.userListReady, 1);
    EXPECT_EQ(connection.userList.Str(), std::string("1    a\0b", 8));
}

// A user list holds every user of the office in one frame.
TEST_F(ServerSocketTest, TakesTheUserListOfALargeOffice)
{
    std::string list;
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
    const std::string frame = header.substr(0, header.size() - 1) + std::string(limit - header.size(), 'x') + "\x03";
    ASSERT_EQ(frame.size(), limit);
    peer->Send(frame);
    ASSERT_TRUE(PumpUntilMessages(1));
    EXPECT_EQ(events.messages[0].text.GetLength(), static_cast<int>(limit - header.size()));

    // The byte after a full buffer brings the read event that finds no room.
    peer->Send(std::string(limit, 'y'));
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
    peer->Send(Bytes("[STX]USRLIST[LF]0    tkline[ETX]"));
    ASSERT_TRUE(PumpUntil([&] { return connection.userListReady == 1; }));
    EXPECT_EQ(std::string(connection.userList), "0    tkline");
}

TEST_F(ServerSocketTest, RetriesAFailedAttemptAtTheNextTick)
{
    peer->Close();
    ASSERT_TRUE(PumpUntil([&] { return connection.connected == 0; }));
    connection.TryConnect("127.0.0.1", listener.Port());

    // Nothing listens on this port: the attempt fails silently.
    std::optional<LoopbackListener> closed;
    closed.emplace();
    const unsigned short port = closed->Port();
    closed.reset();
    connection.TryConnect("127.0.0.1", port);
    ASSERT_TRUE(PumpUntil([&] { return connection.failedAttempts == 1; }));
    EXPECT_EQ(connection.connected, 0);
    EXPECT_TRUE(events.errors.empty() && events.failedReads == 0);

    connection.TryConnect("127.0.0.1", listener.Port());
    peer = listener.Accept();
    ASSERT_TRUE(peer.has_value());
    EXPECT_TRUE(PumpUntil([&] { return connection.connected == 1; }));
}

struct ErrorFrameCase {
    const char* name;
    const char* frame;
    std::vector<std::string> errorTexts;
};

class ErrorFrameTest : public ServerSocketTest, public testing::WithParamInterface<ErrorFrameCase> {};

TEST_P(ErrorFrameTest, HandsOnTheServersErrorText)
{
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
    connection.userListReady = 1;
    ASSERT_TRUE(connection.SendRequest(wire::RequestKind::UserList));
    EXPECT_EQ(connection.userListReady, 0);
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
    EXPECT_EQ(connection.QueuedRequests(), 0u);
}

TEST_F(SendQueueTest, SendsWhatWaitedBeforeTheGreetingBehindIt)
{
    ConnectWithoutEvents();
    EXPECT_TRUE(connection.SendRequest(wire::RequestKind::Message, "bob", "early"));
    EXPECT_TRUE(connection.SendRequest(wire::RequestKind::DeleteMessage, wire::FormatMessageId(42)));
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
        const std::string text = std::to_string(i) + std::string(4000, 'x');
        ASSERT_TRUE(connection.SendRequest(wire::RequestKind::Message, "bob", text));
        expected += Bytes("[STX]MESSAGE[LF]") + LocalUser() + Bytes("[LF]bob[LF]") + text + Bytes("[ETX]");
    }
    EXPECT_GT(connection.QueuedRequests(), 0u);
    const std::string received = peer->ReceiveAtLeast(expected.size(), 20000);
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
    connection.TryConnect("no-such-host.invalid", listener.Port());
    ASSERT_TRUE(PumpUntil([&] { return connection.failedAttempts == 1; }, 15000));
    EXPECT_EQ(connection.connected, 0);
    connection.TryConnect("127.0.0.1", listener.Port());
    EXPECT_TRUE(listener.Accept().has_value());
}

}  // namespace

// The connection against a loopback peer that plays the server: greeting,
// reassembly, the drop paths, re-connection and the note list.
#include <gtest/gtest.h>

#include "Afx.h"
#include "NoteDlg.h"
#include "ServerSocket.h"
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

class ServerSocketTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(connection.Create());
        Connect();
    }

    void Connect()
    {
        connection.TryConnect("127.0.0.1", listener.Port());
        peer = listener.Accept();
        ASSERT_TRUE(peer.has_value());
        ASSERT_TRUE(PumpUntil([&] { return connection.connected == 1 && connection.greeted == 1; }));
        greeting = peer->ReceiveAtLeast(ExpectedGreeting().size());
    }

    static std::string ExpectedGreeting()
    {
        return Bytes("[STX]CONNECT[LF]") + LocalUser() + "\n" + LocalComputer() + Bytes("[LF]0000[ETX]");
    }

    bool PumpUntilNotes(int count)
    {
        return PumpUntil([&] { return connection.notes.GetCount() == count; });
    }

    std::vector<int> NoteIds() const
    {
        std::vector<int> ids;
        for (const CNoteDlg& note : connection.notes) ids.push_back(note.id);
        return ids;
    }

    LoopbackListener listener;
    CServerSocket connection;
    std::optional<LoopbackPeer> peer;
    std::string greeting;
};

TEST_F(ServerSocketTest, GreetsWithConnectOncePerConnection)
{
    EXPECT_EQ(greeting, ExpectedGreeting());
    EXPECT_EQ(peer->ReceiveFor(300), "");
    EXPECT_EQ(std::string(connection.userName), LocalUser());
}

TEST_F(ServerSocketTest, HandlesTwoFramesOfOneReadInOrder)
{
    peer->Send(MessageFrame(1, "first") + MessageFrame(2, "second"));
    ASSERT_TRUE(PumpUntilNotes(2));
    EXPECT_EQ(NoteIds(), (std::vector<int>{1, 2}));
    const CNoteDlg& first = *connection.notes.begin();
    EXPECT_EQ(std::string(first.text), "first");
    EXPECT_EQ(std::string(first.sender), "mjones");
    EXPECT_EQ(first.received, COleDateTime(2002, 5, 17, 10, 20, 30));
    EXPECT_NE(first.m_hWnd, nullptr);
    EXPECT_TRUE(::IsWindowVisible(first.m_hWnd));
}

TEST_F(ServerSocketTest, HandlesAFrameSplitOverTwoReadsWhenItsEtxArrives)
{
    const std::string frame = MessageFrame(7);
    peer->Send(frame.substr(0, 20));
    PumpFor(200);
    EXPECT_EQ(connection.notes.GetCount(), 0);
    EXPECT_EQ(connection.receiveBuffer.Pending(), 20u);
    peer->Send(frame.substr(20));
    ASSERT_TRUE(PumpUntilNotes(1));
    EXPECT_EQ(connection.receiveBuffer.Pending(), 0u);
}

TEST_F(ServerSocketTest, LosesNoFrameBehindAStrayNul)
{
    peer->Send(Bytes("[STX]USRLIST[LF]1    a[x00]b[ETX]") + MessageFrame(3));
    ASSERT_TRUE(PumpUntilNotes(1));
    EXPECT_EQ(connection.userListReady, 1);
    EXPECT_EQ(connection.userList.Str(), std::string("1    a\0b", 8));
}

TEST_F(ServerSocketTest, TakesAFrameOf4095BytesWholeButDropsOn4095BytesWithoutEtx)
{
    const std::string header = MessageFrame(9, "");
    const std::string frame = header.substr(0, header.size() - 1) + std::string(4095 - header.size(), 'x') + "\x03";
    ASSERT_EQ(frame.size(), 4095u);
    peer->Send(frame);
    ASSERT_TRUE(PumpUntilNotes(1));
    EXPECT_EQ(connection.notes.begin().operator*().text.GetLength(), static_cast<int>(4095 - header.size()));

    // The byte after a full buffer brings the read event that finds no room.
    peer->Send(std::string(4095, 'y'));
    PumpFor(200);
    EXPECT_EQ(connection.connected, 1);
    peer->Send("z");
    EXPECT_TRUE(PumpUntil([&] { return connection.connected == 0; }));
    EXPECT_EQ(connection.greeted, 0);
    EXPECT_TRUE(peer->ClosedByClient());
}

TEST_F(ServerSocketTest, ReconnectsOnTheSecondTickAfterTheServerCloses)
{
    peer->Send(Bytes("[STX]MESSAGE[LF]half a fra"));  // left waiting when the connection goes
    PumpFor(100);
    peer->Close();
    ASSERT_TRUE(PumpUntil([&] { return connection.connected == 0; }));
    EXPECT_EQ(connection.greeted, 0);
    EXPECT_EQ(connection.m_hSocket, INVALID_SOCKET);

    connection.TryConnect("127.0.0.1", listener.Port());  // first tick: a new socket, no attempt
    EXPECT_NE(connection.m_hSocket, INVALID_SOCKET);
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
    MessageBoxAnswerer boxes;
    connection.TryConnect("127.0.0.1", port);
    PumpFor(500);
    EXPECT_EQ(connection.connected, 0);
    EXPECT_TRUE(boxes.texts.empty());

    connection.TryConnect("127.0.0.1", listener.Port());
    peer = listener.Accept();
    ASSERT_TRUE(peer.has_value());
    EXPECT_TRUE(PumpUntil([&] { return connection.connected == 1; }));
}

struct ErrorFrameCase {
    const char* frame;
    std::vector<std::string> boxTexts;
};

class ErrorFrameTest : public ServerSocketTest, public testing::WithParamInterface<ErrorFrameCase> {};

TEST_P(ErrorFrameTest, ShowsTheServersErrorTextInAStopBox)
{
    MessageBoxAnswerer boxes;
    peer->Send(Bytes(GetParam().frame) + Bytes("[STX]USRLIST[ETX]"));
    ASSERT_TRUE(PumpUntil([&] { return connection.userListReady == 1; }));
    PumpUntil([&] { return boxes.texts.size() >= GetParam().boxTexts.size(); }, 1000);
    EXPECT_EQ(boxes.texts, GetParam().boxTexts);
    for (const std::string& caption : boxes.captions) EXPECT_EQ(caption, std::string(AfxGetAppName()));
    EXPECT_EQ(connection.connected, 1);
}

INSTANTIATE_TEST_SUITE_P(Frames, ErrorFrameTest,
                         testing::Values(ErrorFrameCase{"[STX]No such user[LF]ERROR[ETX]", {"No such user"}},
                                         ErrorFrameCase{"[STX]Disk full[LF]ERROR[LF][ETX]", {}},
                                         ErrorFrameCase{"[STX]A[LF]ERROR[ETX][STX]B[LF]ERROR[ETX]", {"A", "B"}}));

TEST_F(ServerSocketTest, ShowsAMessageOnceUntilItsNoteIsDeleted)
{
    peer->Send(MessageFrame(42) + MessageFrame(42, "changed"));
    ASSERT_TRUE(PumpUntilNotes(1));
    PumpFor(200);
    EXPECT_EQ(connection.notes.GetCount(), 1);
    EXPECT_EQ(std::string(connection.notes.begin().operator*().text), "Hello");
    EXPECT_EQ(connection.HasNote(42), 1);

    CNoteDlg& note = *connection.notes.begin();
    const HWND window = note.m_hWnd;
    connection.RemoveNote(&note);
    EXPECT_EQ(connection.notes.GetCount(), 0);
    EXPECT_FALSE(::IsWindow(window));

    peer->Send(MessageFrame(42));
    EXPECT_TRUE(PumpUntilNotes(1));
}

TEST_F(ServerSocketTest, RemovingANoteThatIsNotListedRemovesEveryNote)
{
    connection.RemoveNote(nullptr);  // nothing to remove
    peer->Send(MessageFrame(1) + MessageFrame(2) + MessageFrame(3));
    ASSERT_TRUE(PumpUntilNotes(3));
    CNoteDlg stranger;
    connection.RemoveNote(&stranger);
    EXPECT_EQ(connection.notes.GetCount(), 0);
}

TEST(ServerSocketLifetime, DestroysEveryNoteAndClosesTheSocket)
{
    LoopbackListener listener;
    std::vector<HWND> windows;
    std::optional<LoopbackPeer> peer;
    {
        CServerSocket connection;
        ASSERT_TRUE(connection.Create());
        connection.TryConnect("127.0.0.1", listener.Port());
        peer = listener.Accept();
        ASSERT_TRUE(peer.has_value());
        peer->Send(MessageFrame(5) + MessageFrame(6));
        ASSERT_TRUE(PumpUntil([&] { return connection.notes.GetCount() == 2; }));
        for (const CNoteDlg& note : connection.notes) windows.push_back(note.m_hWnd);
    }
    for (HWND window : windows) EXPECT_FALSE(::IsWindow(window));
    EXPECT_TRUE(peer->ClosedByClient());
}

}  // namespace

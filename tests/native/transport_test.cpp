// A client's TCP session in front of the room, in process: the real
// TcpSession on one end of a socket pair, the room with an in-memory store,
// the loop run by the test.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>

#include <memory>
#include <string>
#include <vector>

#include "EventLog.h"
#include "FrameLog.h"
#include "MessageRoom.h"
#include "Protocol.h"
#include "SqliteStore.h"
#include "TcpSession.h"
#include "TlsContext.h"

namespace {

using namespace memotak;

class Host : public SessionHost {
public:
    std::vector<char>& ReadBuffer() override { return buffer_; }
    bool TakeHandshake(const std::string&) override { return true; }
    void Forget(const std::shared_ptr<TcpSession>& session) override { forgotten.push_back(session); }

    std::vector<std::shared_ptr<TcpSession>> forgotten;

private:
    std::vector<char> buffer_ = std::vector<char>(64 * 1024);
};

class TransportTest : public testing::Test {
protected:
    void SetUp() override
    {
        config_.users = {"alice", "bob"};
        config_.limits.outputBytes = 4096;
        config_.limits.sendBufferBytes = 0;
        ASSERT_EQ(store_.Open(":memory:").status, MessageStore::OpenStatus::Ready);
        room_ = std::make_unique<MessageRoom>(
            config_, MessageRoom::Services{store_, events_, frames_, stats_, [this] { RequestTurnEnd(); },
                                           [] { return std::time_t{1700000000}; }});
        ASSERT_TRUE(room_->Load());
    }
    void TearDown() override
    {
        for (int fd : clients_) close(fd);
    }
    // As the server does: the turn ends behind the handlers that are ready.
    void RequestTurnEnd()
    {
        if (turnEndPosted_) return;
        turnEndPosted_ = true;
        asio::post(io_, [this] {
            turnEndPosted_ = false;
            room_->EndTurn();
        });
    }
    // A session logged on as `user`; its client end does not read.
    std::shared_ptr<TcpSession> LogOn(const std::string& user)
    {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        clients_.push_back(pair[1]);
        asio::ip::tcp::socket socket(io_);
        std::error_code error;
        socket.assign(asio::ip::tcp::v4(), pair[0], error);
        EXPECT_FALSE(error);
        auto session = std::make_shared<TcpSession>(
            std::move(socket), "127.0.0.1", TcpSession::Context{*room_, host_, config_.limits, events_, stats_, now_, tls_, config_.signOn});
        session->Start();
        const std::string connect = wire::BuildRequest(wire::RequestKind::Connect, user, "PC", "", "");
        EXPECT_EQ(write(pair[1], connect.data(), connect.size()), static_cast<ssize_t>(connect.size()));
        for (int i = 0; i < 1000 && room_->UserOf(*session) != user; ++i) {
            io_.run_one_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(room_->UserOf(*session), user);
        return session;
    }

    ServerConfig config_;
    SqliteStore store_;
    EventLog events_{false, nullptr};
    FrameLog frames_;
    ServerStats stats_;
    asio::io_context io_;
    Host host_;
    TlsContext tls_;  // off: the sessions are plain
    const std::function<TcpSession::Clock::time_point()> now_ = [] { return TcpSession::Clock::now(); };
    std::unique_ptr<MessageRoom> room_;
    std::vector<int> clients_;
    bool turnEndPosted_ = false;
};

TEST_F(TransportTest, ASessionClosedByItsDeliveryLeavesAtTheEndOfTheTurn)
{
    const auto alice = LogOn("alice");
    ASSERT_EQ(room_->sessions(), 1u);
    const std::uint64_t droppedBefore = stats_.connectionsDropped;

    bool walked = false;
    asio::post(io_, [&] {
        // One turn's messages hold more than alice's cap, who does not read.
        const MessageRoom::Answer ignored = [](const MessageRoom::Outcome&) {};
        for (int i = 0; i < 8; ++i) room_->Post("bob", "alice", std::string(1000, 'a' + i), ignored);
        room_->EndTurn();
        // Its delivery marked it; it is still in the room for the rest of the turn.
        EXPECT_FALSE(alice->closed());
        EXPECT_EQ(room_->sessions(), 1u);
        EXPECT_EQ(room_->UserOf(*alice), "alice");
        EXPECT_LE(alice->HeldBytes(), config_.limits.outputBytes);
        walked = true;
    });
    for (int i = 0; i < 1000 && !alice->closed(); ++i) io_.run_one_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(walked);
    EXPECT_TRUE(alice->closed());
    EXPECT_EQ(room_->sessions(), 0u);
    EXPECT_EQ(stats_.connectionsDropped, droppedBefore + 1);
}

}  // namespace

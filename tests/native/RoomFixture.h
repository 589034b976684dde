// The room on its own, with an in-memory store and a clock the test turns:
// stand-in connections that record what they are sent.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MessageRoom.h"
#include "SqliteStore.h"
#include "Protocol.h"

namespace room_fixture {

using namespace memotak;

// Stands in for a connection: it keeps each delivered frame in order, and when closed it leaves
// the room within the same call, so a test can look at the result as soon as the room's method
// returns.
class Recorder : public Participant {
public:
    explicit Recorder(MessageRoom& room) : room_(room) {}
    void Deliver(std::string frame) override { frames.push_back(std::move(frame)); }
    void Close(std::string_view) override
    {
        closed = true;
        room_.Leave(*this);
    }
    // Nothing is ever reported as waiting to be sent, so a recorder never looks like a slow
    // reader.
    std::size_t HeldBytes() const override { return 0; }

    // The error text of the last frame, or "" when it was no error.
    std::string LastError() const
    {
        if (frames.empty()) return "";
        // The stored frame still ends in its ETX, which the parser is not given: of a 10-byte
        // frame it sees the first 9.
        const wire::ServerFrame parsed = wire::ParseServerFrame(std::string_view(frames.back()).substr(0, frames.back().size() - 1));
        return parsed.kind == wire::ServerFrame::Kind::Error ? std::string(parsed.errorText) : "";
    }
    std::vector<std::int32_t> Ids() const
    {
        std::vector<std::int32_t> ids;
        // Goes through everything received since logon, in order of delivery; an id delivered
        // twice is listed twice.
        for (const std::string& frame : frames) {
            const wire::ServerFrame parsed = wire::ParseServerFrame(std::string_view(frame).substr(0, frame.size() - 1));
            if (parsed.kind == wire::ServerFrame::Kind::Message) ids.push_back(parsed.messageId);
        }
        return ids;
    }

    std::vector<std::string> frames;
    bool closed = false;

private:
    MessageRoom& room_;
};

inline std::string Frame(wire::RequestKind kind, const std::string& user, const std::string& first = {},
                         const std::string& second = {})
{
    std::string frame = wire::BuildRequest(kind, user, "PC", first, second);
    frame.pop_back();  // the room gets what came before the ETX
    return frame;
}

class RoomTest : public testing::Test {
protected:
    // Opens the room with config_ as the test has set it, alice and bob made
    // by the administrator and logged on.
    void Open(std::uint64_t maxBytes = 0)
    {
        // A failed ASSERT returns from Open only, leaving room_ null, while the test's own body
        // goes on.
        ASSERT_EQ(store_.Open(":memory:", maxBytes).status, MessageStore::OpenStatus::Ready);
        // Put in front of users the test has already listed, which are kept.
        config_.users.insert(config_.users.begin(), {"alice", "bob"});
        // The clock callback reads now_ at each call, so a test moves time by assigning to now_.
        room_ = std::make_unique<MessageRoom>(
            config_, MessageRoom::Services{store_, events_, frames_, stats_, [this] { ++turnEndRequests_; },
                                           [this] { return now_; }});
        ASSERT_TRUE(room_->Load());
        alice_ = LogOn("alice");
        bob_ = LogOn("bob");
        // Ends the turn of the two logons only; the helpers below do not end theirs, so a test
        // calls EndTurn itself where it matters.
        room_->EndTurn();
    }
    std::shared_ptr<Recorder> LogOn(const std::string& user, const std::string& address = "127.0.0.1")
    {
        auto session = std::make_shared<Recorder>(*room_);
        room_->Enter(session, address);
        room_->HandleFrame(*session, Frame(wire::RequestKind::Connect, user));
        // Shared ownership here keeps a recorder's frames readable after it has left the room.
        sessions_.push_back(session);
        return session;
    }
    void Send(const std::string& text) { Say(*bob_, "bob", "alice", text); }
    void Say(Recorder& from, const std::string& user, const std::string& to, const std::string& text)
    {
        room_->HandleFrame(from, Frame(wire::RequestKind::Message, user, to, text));
    }
    void Delete(Recorder& from, const std::string& user, std::int32_t id)
    {
        room_->HandleFrame(from, Frame(wire::RequestKind::DeleteMessage, user, wire::FormatMessageId(id)));
    }
    std::string UserList(Recorder& from)
    {
        room_->HandleFrame(from, Frame(wire::RequestKind::UserList, "x"));
        // Takes the newest frame, ETX included, so this relies on the answer being delivered
        // before HandleFrame returns.
        return from.frames.back();
    }

    ServerConfig config_;
    MessageStore store_;
    EventLog events_{false, nullptr};
    FrameLog frames_;
    ServerStats stats_;
    int turnEndRequests_ = 0;
    std::time_t now_ = 1700000000;
    // Declared after the store, logs, stats and clock it refers to, so it is destroyed before
    // them.
    std::unique_ptr<MessageRoom> room_;
    std::shared_ptr<Recorder> alice_, bob_;
    std::vector<std::shared_ptr<Recorder>> sessions_;
};

}  // namespace room_fixture

// Two nodes on one PostgreSQL database through the faults an office meets:
// the primary replaced by its synchronous standby, the database server
// away for half a minute, and one node killed outright, each under a
// steady stream of messages across the nodes. The clients here move to the
// other address when their connection drops, as the program does. What
// they must see: every message whose sender was answered (no error frame)
// reaches its recipient, none is stored twice, a session gets no message
// twice, and the nodes carry on. A refused message arrives only when a
// node's log tells of a commit cut off on its way and found committed
// after all (its sender was told "not stored" before that was known).
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "PgCluster.h"
#include "ServerHarness.h"

namespace {

using namespace server_harness;
using pg_cluster::PgCluster;

std::string Millis(Clock::duration d)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.0f ms",
                  std::chrono::duration<double, std::milli>(d).count());
    return text;
}

// One user's connection that goes to the next of the nodes' addresses when
// it drops, at once and again every 50 ms while none takes it, and logs on
// again there. Used by one thread at a time.
class RoamingClient {
public:
    RoamingClient(std::uint16_t port, std::vector<std::string> addresses, std::string user, std::size_t first)
        : port_(port), addresses_(std::move(addresses)), user_(std::move(user)), next_(first)
    {
    }

    // A connection, logged on (its user list read): the current one, or a
    // new one at the next address. The frames that came before the list
    // (the inbox replayed) go to `before`. False when none was made before
    // `deadline`.
    bool EnsureOpen(std::vector<std::string>& before, Clock::time_point deadline)
    {
        while (!client_ || client_->closed()) {
            if (Clock::now() >= deadline) return false;
            const std::string& address = addresses_[next_++ % addresses_.size()];
            client_ = std::make_unique<Client>(port_, nullptr, address.c_str(), true);
            if (!client_->connected()) {
                client_.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reconnection's pace
                continue;
            }
            client_->Connect(user_);
            if (!ReadUntilList(before)) {
                client_.reset();
                continue;
            }
            ++sessions_;
            address_ = address;
        }
        return true;
    }

    // Sends the user-list request and reads up to its answer; what came
    // before it goes to `before`. False when the connection dropped first.
    bool ReadUntilList(std::vector<std::string>& before)
    {
        client_->Send(wire::BuildRequest(wire::RequestKind::UserList, user_, "TESTPC"));
        while (const auto frame = client_->NextFrame()) {
            if (wire::ParseServerFrame(*frame).kind == wire::ServerFrame::Kind::UserList) return true;
            before.push_back(*frame);
        }
        return false;
    }

    Client& client() { return *client_; }
    bool open() const { return client_ && !client_->closed(); }
    int sessions() const { return sessions_; }
    const std::string& address() const { return address_; }
    const std::string& user() const { return user_; }

private:
    std::uint16_t port_;
    std::vector<std::string> addresses_;
    std::string user_;
    std::size_t next_;
    std::unique_ptr<Client> client_;
    int sessions_ = 0;
    std::string address_;
};

// A sender and its recipient, first on different nodes, the sender sending
// one message at a time and reading the answer (its user list behind it:
// an error frame before it is the message's refusal), the recipient
// reading all along.
class Stream {
public:
    enum class Outcome { Stored, Refused, Unknown };
    struct Sent {
        std::string text;
        Outcome outcome;
        Clock::time_point at;
    };
    struct Got {
        int session;
        std::int32_t id;
        std::string text;
        Clock::time_point at;
    };

    Stream(std::uint16_t port, const std::vector<std::string>& addresses, std::string from, std::size_t fromNode,
           std::string to, std::size_t toNode)
        : sender_(port, addresses, std::move(from), fromNode), recipient_(port, addresses, std::move(to), toNode)
    {
    }
    ~Stream() { Stop(); }

    void Start()
    {
        std::vector<std::string> replayed;
        ASSERT_TRUE(recipient_.EnsureOpen(replayed, Clock::now() + patienceMs));
        ASSERT_TRUE(sender_.EnsureOpen(replayed, Clock::now() + patienceMs));
        reading_ = std::thread([this] { Read(); });
        sending_ = std::thread([this] { Send(); });
    }
    void Stop()
    {
        stop_ = true;
        if (sending_.joinable()) sending_.join();
        if (reading_.joinable()) reading_.join();
    }

    // True once the recipient has every message answered as stored.
    bool AllStoredArrived()
    {
        std::lock_guard lock(mutex_);
        for (const Sent& sent : sent_) {
            if (sent.outcome == Outcome::Stored && !gotTexts_.contains(sent.text)) return false;
        }
        return true;
    }
    std::size_t Count(Outcome outcome, Clock::time_point after = {})
    {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const Sent& sent : sent_) count += sent.outcome == outcome && sent.at > after ? 1 : 0;
        return count;
    }
    // The first message answered as stored after `after`, as a time.
    std::optional<Clock::time_point> FirstStoredAfter(Clock::time_point after)
    {
        std::lock_guard lock(mutex_);
        for (const Sent& sent : sent_) {
            if (sent.outcome == Outcome::Stored && sent.at > after) return sent.at;
        }
        return std::nullopt;
    }
    // The longest time without a message answered as stored, between the
    // first one and the last: what the fault cost the sender.
    Clock::duration LongestGap()
    {
        std::lock_guard lock(mutex_);
        Clock::duration longest{};
        std::optional<Clock::time_point> previous;
        for (const Sent& sent : sent_) {
            if (sent.outcome != Outcome::Stored) continue;
            if (previous) longest = std::max(longest, sent.at - *previous);
            previous = sent.at;
        }
        return longest;
    }
    // When both ends were last logged on again (after a drop), and whether
    // either had to.
    std::optional<Clock::time_point> lastReturn()
    {
        std::lock_guard lock(mutex_);
        return lastReturn_;
    }
    const std::string& name() const { return sender_.user(); }

    // The checks once the stream has stopped: `label` names the fault.
    // Returns how many messages were refused and delivered all the same.
    std::size_t Check(const std::string& label)
    {
        std::lock_guard lock(mutex_);
        std::map<std::string, std::set<std::int32_t>> idsOfText;
        std::set<std::pair<int, std::int32_t>> perSession;
        for (const Got& got : got_) {
            idsOfText[got.text].insert(got.id);
            EXPECT_TRUE(perSession.emplace(got.session, got.id).second)
                << label << ": message " << got.id << " (" << got.text << ") twice to one session of "
                << recipient_.user();
        }
        std::size_t stored = 0, refused = 0, unknown = 0, refusedAndDelivered = 0;
        for (const Sent& sent : sent_) {
            const auto found = idsOfText.find(sent.text);
            switch (sent.outcome) {
            case Outcome::Stored:
                ++stored;
                EXPECT_NE(found, idsOfText.end()) << label << ": answered and lost: " << sent.text;
                break;
            case Outcome::Refused:
                ++refused;
                if (found != idsOfText.end()) {
                    ++refusedAndDelivered;
                    std::printf("%s: refused, and delivered all the same: %s\n", label.c_str(), sent.text.c_str());
                }
                break;
            case Outcome::Unknown:
                ++unknown;
                break;
            }
            if (found != idsOfText.end()) {
                EXPECT_EQ(found->second.size(), 1u) << label << ": stored twice, under two ids: " << sent.text;
            }
        }
        std::printf("%s, %s to %s: %zu answered as stored, %zu refused, %zu cut off unanswered; the recipient "
                    "logged on %d times, the sender %d\n",
                    label.c_str(), sender_.user().c_str(), recipient_.user().c_str(), stored, refused, unknown,
                    recipient_.sessions(), sender_.sessions());
        EXPECT_GT(stored, 0u) << label;
        return refusedAndDelivered;
    }

private:
    void Returned()
    {
        std::lock_guard lock(mutex_);
        lastReturn_ = Clock::now();
    }

    void Record(const std::vector<std::string>& frames, int session)
    {
        std::lock_guard lock(mutex_);
        for (const std::string& frame : frames) {
            const wire::ServerFrame parsed = wire::ParseServerFrame(frame);
            if (parsed.kind != wire::ServerFrame::Kind::Message) continue;
            got_.push_back({session, parsed.messageId, std::string(parsed.text), Clock::now()});
            gotTexts_.emplace(parsed.text);
        }
    }

    void Read()
    {
        while (!stop_) {
            std::vector<std::string> frames;
            if (!recipient_.open()) {
                if (!recipient_.EnsureOpen(frames, Clock::now() + std::chrono::seconds(30))) continue;
                Returned();
            } else if (const auto frame = recipient_.client().NextFrame(std::chrono::milliseconds(50))) {
                frames.push_back(*frame);
            }
            Record(frames, recipient_.sessions());
        }
    }

    void Send()
    {
        for (int i = 0; !stop_; ++i) {
            std::vector<std::string> frames;
            if (!sender_.open()) {
                if (!sender_.EnsureOpen(frames, Clock::now() + std::chrono::seconds(30))) continue;
                Returned();
            }
            const std::string text = sender_.user() + " #" + std::to_string(i);
            sender_.client().Message(recipient_.user(), text);
            frames.clear();
            const bool answered = sender_.ReadUntilList(frames);
            bool refused = false;
            for (const std::string& frame : frames) {
                refused = refused || wire::ParseServerFrame(frame).kind == wire::ServerFrame::Kind::Error;
            }
            {
                std::lock_guard lock(mutex_);
                sent_.push_back({text, refused ? Outcome::Refused : answered ? Outcome::Stored : Outcome::Unknown,
                                 Clock::now()});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a steady stream, not a flood
        }
    }

    RoamingClient sender_;
    RoamingClient recipient_;
    std::atomic<bool> stop_{false};
    std::thread sending_, reading_;
    std::mutex mutex_;
    std::vector<Sent> sent_;
    std::vector<Got> got_;
    std::set<std::string> gotTexts_;
    std::optional<Clock::time_point> lastReturn_;
};

class PgFailoverTest : public testing::Test {
protected:
    void SetUp() override
    {
        MEMOTAK_NEED_POSTGRES();
        ASSERT_TRUE(primary_.Start()) << primary_.error();
    }

    // The nodes' database: the primary alone, or it and its standby.
    std::string Uri() const
    {
        std::string uri = "postgresql://memotak@127.0.0.1:" + std::to_string(primary_.port());
        if (standby_) uri += ",127.0.0.1:" + std::to_string(standby_->port());
        return uri + "/memotak?target_session_attrs=read-write";
    }

    // A streaming standby that every commit waits for.
    void AddSynchronousStandby()
    {
        standby_ = std::make_unique<PgCluster>();
        ASSERT_TRUE(standby_->StartStandbyOf(primary_)) << standby_->error();
        ASSERT_TRUE(primary_.Sql("postgres", "ALTER SYSTEM SET synchronous_standby_names='*'")) << primary_.error();
        ASSERT_TRUE(primary_.Sql("postgres", "SELECT pg_reload_conf()"));
        ASSERT_TRUE(Eventually([&] {
            return primary_.Query("postgres", "SELECT count(*) FROM pg_stat_replication WHERE sync_state='sync'") ==
                   "1";
        })) << "the standby never became synchronous";
    }

    void StartNode(std::size_t index)
    {
        std::vector<std::string> options =
            WithoutFloodLimits({"--database", Uri(), "--node", "node-" + std::to_string(index), "--listen",
                                addresses_[index], "--port", std::to_string(port_), "--admin-socket",
                                dirs_[index].File("admin.sock"), "--requests-per-second", "0", "--max-inbox",
                                "100000"});
        for (const char* user : {"ann", "ben", "cid", "dot"}) options.insert(options.end(), {"--user", user});
        ASSERT_NO_FATAL_FAILURE(nodes_[index].Start(options, dirs_[index].File("events")));
        port_ = nodes_[index].port();
    }

    // Two streams across the nodes, one each way: ann on node 0 writes to
    // ben on node 1, cid on node 1 to dot on node 0.
    void StartStreams()
    {
        streams_.push_back(std::make_unique<Stream>(port_, addresses_, "ann", 0, "ben", 1));
        streams_.push_back(std::make_unique<Stream>(port_, addresses_, "cid", 1, "dot", 0));
        for (auto& stream : streams_) ASSERT_NO_FATAL_FAILURE(stream->Start());
        // Under way before the fault.
        ASSERT_TRUE(Eventually([&] {
            for (auto& stream : streams_) {
                if (stream->Count(Stream::Outcome::Stored) < 50) return false;
            }
            return true;
        })) << "the streams do not get through";
    }

    // Waits until every stream has `count` more messages stored after
    // `since`, for at most `patience`.
    bool StoredAgain(Clock::time_point since, std::size_t count, std::chrono::seconds patience)
    {
        const auto deadline = Clock::now() + patience;
        for (;;) {
            bool all = true;
            for (auto& stream : streams_) all = all && stream->Count(Stream::Outcome::Stored, since) >= count;
            if (all) return true;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Stops the streams once every answered message has had the time to
    // arrive, then checks them and the database (`database`: the one
    // that is primary now).
    void FinishAndCheck(const std::string& label, PgCluster& database)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (auto& stream : streams_) {
            while (!stream->AllStoredArrived() && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        for (auto& stream : streams_) stream->Stop();
        std::size_t refusedAndDelivered = 0;
        for (auto& stream : streams_) refusedAndDelivered += stream->Check(label);
        // A turn whose commit the cut connection cut off, found committed
        // once a connection is there again: its sender was told "not
        // stored" (the outcome was not known then), and the node says so
        // in its log. Nothing else refused may arrive.
        std::size_t toldCommittedAfterAll = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            for (const std::string& line : FileLines(dirs_[i].File("events"))) {
                if (line.find("was committed after all") != std::string::npos) ++toldCommittedAfterAll;
            }
        }
        EXPECT_LE(refusedAndDelivered, toldCommittedAfterAll)
            << label << ": refused and delivered all the same, without a cut commit to explain it";
        if (refusedAndDelivered > 0) {
            std::printf("%s: %zu refused message(s) delivered all the same, the nodes' logs telling of %zu commit(s) "
                        "cut off and committed after all\n",
                        label.c_str(), refusedAndDelivered, toldCommittedAfterAll);
        }
        EXPECT_EQ(database.Query("memotak", "SELECT count(*) FROM (SELECT body FROM messages GROUP BY recipient,"
                                            " body HAVING count(*) > 1) twice"),
                  "0")
            << label << ": a message stored twice";
    }

    std::string Events(std::size_t index) const
    {
        std::string text;
        for (const std::string& line : FileLines(dirs_[index].File("events"))) text += line + "\n";
        return text;
    }

    PgCluster primary_;
    std::unique_ptr<PgCluster> standby_;
    std::vector<std::string> addresses_{"127.0.0.2", "127.0.0.3"};
    TempDir dirs_[2];
    ServerProcess nodes_[2];
    std::uint16_t port_ = 0;
    std::vector<std::unique_ptr<Stream>> streams_;
};

// The primary stopped and its synchronous standby promoted while both nodes
// carry messages across: the nodes find the new primary by themselves, and
// nothing answered is lost or doubled.
TEST_F(PgFailoverTest, PromotedStandbyUnderAStreamAcrossTwoNodesLosesNothingAnswered)
{
    ASSERT_NO_FATAL_FAILURE(AddSynchronousStandby());
    ASSERT_NO_FATAL_FAILURE(StartNode(0));
    ASSERT_NO_FATAL_FAILURE(StartNode(1));
    ASSERT_NO_FATAL_FAILURE(StartStreams());

    const auto stopped = Clock::now();
    ASSERT_TRUE(primary_.Stop()) << primary_.error();
    ASSERT_TRUE(standby_->Promote()) << standby_->error();
    const auto promoted = Clock::now();
    ASSERT_TRUE(StoredAgain(promoted, 50, std::chrono::seconds(20)))
        << "the nodes did not carry on on the promoted standby\n"
        << Events(0) << Events(1);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_NE(Events(i).find("connected to the database again (127.0.0.1:" + std::to_string(standby_->port()) +
                                 ")"),
                  std::string::npos)
            << Events(i);
    }
    FinishAndCheck("promotion", *standby_);
    for (auto& stream : streams_) {
        std::printf("promotion: %s's longest time without a message stored: %s (the primary's stop and the "
                    "promotion took %s)\n",
                    stream->name().c_str(), Millis(stream->LongestGap()).c_str(), Millis(promoted - stopped).c_str());
    }
    EXPECT_EQ(nodes_[0].Stop(), 0);
    EXPECT_EQ(nodes_[1].Stop(), 0);
}

// The database server away for 30 s: both nodes stay up, refuse each
// message with an error frame meanwhile, and write again once it is back.
TEST_F(PgFailoverTest, DatabaseAwayForHalfAMinuteIsRefusedAndRecoveredFromOnBothNodes)
{
    ASSERT_NO_FATAL_FAILURE(StartNode(0));
    ASSERT_NO_FATAL_FAILURE(StartNode(1));
    ASSERT_NO_FATAL_FAILURE(StartStreams());

    ASSERT_TRUE(primary_.Stop()) << primary_.error();
    const auto stopped = Clock::now();
    const auto refusing = stopped + std::chrono::seconds(1);
    std::this_thread::sleep_until(stopped + std::chrono::seconds(30));  // the outage is the fault itself
    for (auto& stream : streams_) {
        EXPECT_GT(stream->Count(Stream::Outcome::Refused, refusing), 100u)
            << stream->name() << ": not refused while the database was away";
        EXPECT_EQ(stream->Count(Stream::Outcome::Stored, refusing), 0u) << stream->name();
        EXPECT_EQ(stream->Count(Stream::Outcome::Unknown), 0u) << stream->name() << ": a node dropped its clients";
    }
    ASSERT_TRUE(primary_.Start()) << primary_.error();
    const auto back = Clock::now();
    ASSERT_TRUE(StoredAgain(back, 50, std::chrono::seconds(20))) << "the nodes did not write again\n"
                                                                  << Events(0) << Events(1);
    for (auto& stream : streams_) {
        const auto first = stream->FirstStoredAfter(back);
        std::printf("outage: %s's messages stored again %s after the database was back\n", stream->name().c_str(),
                    first ? Millis(*first - back).c_str() : "never");
    }
    FinishAndCheck("30 s outage", primary_);
    EXPECT_EQ(nodes_[0].Stop(), 0);
    EXPECT_EQ(nodes_[1].Stop(), 0);
}

// One node killed outright under load: its clients are logged on at the
// other within 3 s, and nothing answered is lost or shown twice.
TEST_F(PgFailoverTest, KilledNodesClientsAreOnTheOtherWithinSecondsAndLoseNothingAnswered)
{
    ASSERT_NO_FATAL_FAILURE(StartNode(0));
    ASSERT_NO_FATAL_FAILURE(StartNode(1));
    ASSERT_NO_FATAL_FAILURE(StartStreams());

    const auto killed = Clock::now();
    nodes_[0].Kill();
    // ann (the first stream's sender) and dot (the second's recipient) were
    // on node 0.
    ASSERT_TRUE(Eventually([&] {
        for (auto& stream : streams_) {
            const auto back = stream->lastReturn();
            if (!back || *back < killed) return false;
        }
        return true;
    })) << "the killed node's clients did not log on at the other";
    for (auto& stream : streams_) {
        const Clock::duration gap = *stream->lastReturn() - killed;
        std::printf("kill -9: %s's stream logged on at the other node %s after the kill\n", stream->name().c_str(),
                    Millis(gap).c_str());
        EXPECT_LT(gap, std::chrono::seconds(3)) << stream->name();
    }
    ASSERT_TRUE(StoredAgain(killed, 50, std::chrono::seconds(10))) << Events(1);
    FinishAndCheck("kill -9", primary_);
    for (auto& stream : streams_) {
        std::printf("kill -9: %s's longest time without a message stored: %s\n", stream->name().c_str(),
                    Millis(stream->LongestGap()).c_str());
    }
    EXPECT_EQ(nodes_[1].Stop(), 0);
}

}  // namespace

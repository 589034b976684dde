// The event log's form and its coalescing of floods, on a test clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "EventLog.h"

namespace {

using memotak::EventLog;
using namespace std::chrono_literals;

class EventLogTest : public testing::Test {
protected:
    EventLogTest() : out_(std::tmpfile()), log_(false, out_, [this] { return now_; }) {}
    ~EventLogTest() override
    {
        // The log writes what it still counts as it goes: before its file does.
        log_.Flush();
        std::fclose(out_);
    }

    std::vector<std::string> Lines()
    {
        std::fflush(out_);
        std::rewind(out_);
        std::vector<std::string> lines;
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, out_) != nullptr) {
            std::string line = buffer;
            if (!line.empty() && line.back() == '\n') line.pop_back();
            lines.push_back(line);
        }
        // The log goes on writing to this stream, and C requires a repositioning between a read
        // and a write.
        std::fseek(out_, 0, SEEK_END);
        return lines;
    }

    std::FILE* out_;
    EventLog::Clock::time_point now_{};
    EventLog log_;
};

TEST_F(EventLogTest, FloodOfLikeLinesIsCountedAndSummedUpAfterAMinute)
{
    for (int i = 0; i < 1000; ++i) {
        log_.Info("dropped 127.0.0." + std::to_string(i % 250) + " ('user" + std::to_string(i) +
                  "'): more than 200 requests per second");
        log_.Info("Inbox full: 'alice' holds " + std::to_string(5000 + i));
        now_ += 10ms;
    }
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "memotak-server: info: dropped 127.0.0.0 ('user0'): more than 200 requests per second",
                           "memotak-server: info: Inbox full: 'alice' holds 5000",
                       }));
    // The loop took 1000 * 10 ms = 10 s, so the clock now stands at 61 s, past the minute.
    now_ += 51s;
    log_.Tick();
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 4u);
    // 998 is 1000 less the first line, already written, and the last, quoted here. This summary
    // precedes the "dropped" one although its kind was logged second.
    EXPECT_EQ(lines[2], "memotak-server: info: Inbox full: 'alice' holds 5999 ... and 998 more like it in the last minute");
    EXPECT_EQ(lines[3], "memotak-server: info: dropped 127.0.0.249 ('user999'): more than 200 requests per second"
                        " ... and 998 more like it in the last minute");
    log_.Info("Inbox full: 'bob' holds 5000");
    EXPECT_EQ(Lines().size(), 5u) << "a new minute: written at once again";
}

TEST_F(EventLogTest, LinesOfDifferentKindsStaySeparate)
{
    const char* texts[] = {
        "Inbox full: 'alice' holds 5000",
        "User directory full: limit of 2000 users refused 'x'",
        "connection limit of 4096 reached; refused 10.0.0.1",
        "limit of 64 connections per address reached; refused 10.0.0.1",
    };
    for (const char* text : texts) log_.Info(text);
    log_.Warning(texts[0]);
    // Four infos and one warning; the clock stands still, so a line merged into another kind would
    // be missing here.
    EXPECT_EQ(Lines().size(), 5u) << "a warning is not an info";
}

TEST_F(EventLogTest, OneRepeatIsWrittenAsItIsAndStopWritesWhatIsOpen)
{
    log_.Info("dropped 10.0.0.1: a frame beyond 16384 bytes");
    log_.Info("dropped 10.0.0.2: a frame beyond 16384 bytes");
    log_.Info("closed 10.0.0.3");
    log_.Info("closed 10.0.0.4");
    log_.Info("closed 10.0.0.5");
    log_.Flush();
    // Two "dropped" lines leave one repeat, written without a count; three "closed" lines leave
    // the last one and a count of 1.
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "memotak-server: info: dropped 10.0.0.1: a frame beyond 16384 bytes",
                           "memotak-server: info: closed 10.0.0.3",
                           "memotak-server: info: closed 10.0.0.5 ... and 1 more like it in the last minute",
                           "memotak-server: info: dropped 10.0.0.2: a frame beyond 16384 bytes",
                       }));
}

TEST_F(EventLogTest, EndlessNewKindsStayBounded)
{
    // Every line a kind of its own: beyond the kinds it follows, they count as one.
    std::string word = "a";
    for (int i = 0; i < 20000; ++i) {
        word.clear();
        // Spells i in base 20 with the letters g to z, lowest digit first: 0 gives "g", 20 gives
        // "gh". No two words are alike and none holds a digit.
        for (int n = i; n > 0 || word.empty(); n /= 20) word.push_back(static_cast<char>('g' + n % 20));
        log_.Info("unheard of " + word);
    }
    EXPECT_LT(Lines().size(), 300u);
    log_.Flush();
    // Includes the lines counted before the flush.
    EXPECT_LT(Lines().size(), 600u);
}

}  // namespace

namespace {

TEST_F(EventLogTest, NamesWithQuotesAndBracketsMakeNoKindsOfTheirOwn)
{
    // A client chooses its name: whatever bytes it holds, lines that differ
    // only in it are one kind.
    const char* names[] = {"o'brien", "a'b'c", "x) (y", "l[i]st]", "'", "(", "]", "it's 'quoted' (twice)"};
    for (const char* name : names) {
        const std::string quoted = std::string("'") + name + "'";
        log_.Info("user " + quoted + " made by its first CONNECT from 127.0.0.1");
        log_.Info("dropped 127.0.0.1 (" + std::string(name) + "): more than 200 requests per second");
        log_.Info("message to @sales not stored for full inboxes [" + std::string(name) + ", bob]");
        log_.Info("Inbox full: " + quoted + " holds 5000");
    }
    EXPECT_EQ(Lines().size(), 4u);
}

TEST_F(EventLogTest, AFloodOfConnectsNeverHidesANewError)
{
    // Three hundred log-ons, each with a name of its own, and a store that
    // then fills the disk: the error is written at once.
    for (int i = 0; i < 300; ++i) {
        log_.Info("user 'a'" + std::string(1, static_cast<char>('g' + i % 20)) + std::string(1, 'g' + i / 20) +
                  "' made by its first CONNECT from 127.0.0.1");
    }
    // Lines the server makes itself can be many kinds too: they may fill
    // what is followed of info lines, never what is of errors.
    std::string word;
    for (int i = 0; i < 600; ++i) {
        word.clear();
        for (int n = i; n > 0 || word.empty(); n /= 20) word.push_back(static_cast<char>('g' + n % 20));
        log_.Info("unheard of " + word);
    }
    log_.Error("cannot store a message: database or disk is full");
    log_.Warning("cannot note the log-on of 'bob': database or disk is full");
    const std::vector<std::string> lines = Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "memotak-server: error: cannot store a message: database or disk is full");
    EXPECT_EQ(lines.back(), "memotak-server: warning: cannot note the log-on of 'bob': database or disk is full");
    log_.Error("cannot store a message: database or disk is full");
    EXPECT_EQ(Lines().size(), lines.size()) << "a repeat of a known error is still coalesced";
}

}  // namespace

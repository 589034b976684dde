// The server's frame splitter: frames cut at each ETX across any reads, the
// limit at its exact value, a handler that stops, and no buffer kept once a
// frame is whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FrameSplitter.h"
#include "WireText.h"

namespace {

using memotak::FrameSplitter;
using testing_wire::Bytes;

// Checks how a byte stream is cut into frames when it arrives in reads of different sizes. The
// tests pass a stream through FeedInReads, which collects the frames and the last result here, or
// call Feed directly to control the handler's answer. They then look at what the splitter still
// holds, since an unfinished frame must outlast the read that brought it.
struct Fed {
    std::vector<std::string> frames;
    FrameSplitter::Result last = FrameSplitter::Result::Done;
};

// Feeds `stream` in reads of `readSize` bytes until one does not end Done.
Fed FeedInReads(FrameSplitter& splitter, const std::string& stream, std::size_t readSize)
{
    Fed fed;
    // A result other than Done ends the loop, so later reads are never fed and that result is the
    // one returned.
    for (std::size_t at = 0; at < stream.size() && fed.last == FrameSplitter::Result::Done; at += readSize) {
        fed.last = splitter.Feed(std::string_view(stream).substr(at, readSize), [&fed](std::string_view frame) {
            // Copied, so that the collected frames do not depend on the splitter's memory.
            fed.frames.emplace_back(frame);
            return true;
        });
    }
    return fed;
}

TEST(FrameSplitter, FramesAreTheSameWhateverTheReads)
{
    const std::string stream = Bytes("[STX]CONNECT[LF]bob[LF]PC[LF]0000[ETX][STX]USRLIST[LF][ETX][ETX]x[ETX][STX]DEL");
    // The stream has 38 bytes: reads of 1 bring each ETX alone, a read of 64 brings everything at
    // once.
    for (std::size_t readSize : {1u, 2u, 7u, 64u}) {
        FrameSplitter splitter(16384);
        const Fed fed = FeedInReads(splitter, stream, readSize);
        EXPECT_EQ(fed.last, FrameSplitter::Result::Done) << readSize;
        EXPECT_EQ(fed.frames, (std::vector<std::string>{Bytes("[STX]CONNECT[LF]bob[LF]PC[LF]0000"),
                                                         Bytes("[STX]USRLIST[LF]"), "", "x"}))
            << readSize;
        EXPECT_TRUE(splitter.HasPartial()) << "the unfinished frame waits";
    }
}

TEST(FrameSplitter, LimitHoldsAFrameOfItsLengthAndNotOneByteMore)
{
    // The limit of 100 counts the ETX: 99 bytes and an ETX fit, 100 bytes are too long even before
    // an ETX arrives.
    const struct {
        const char* name;
        std::size_t bytesBeforeEtx;
        bool withEtx;
        FrameSplitter::Result result;
    } cases[] = {
        {"whole frame of the limit, ETX included", 99, true, FrameSplitter::Result::Done},
        {"one byte longer", 100, true, FrameSplitter::Result::TooLong},
        {"unfinished, still room for its ETX", 99, false, FrameSplitter::Result::Done},
        {"unfinished, no room for its ETX", 100, false, FrameSplitter::Result::TooLong},
    };
    for (const auto& c : cases) {
        // With reads of 33, the 99 bytes end exactly at a read and their ETX comes alone in the
        // fourth.
        for (std::size_t readSize : {1u, 33u, 1000u}) {
            FrameSplitter splitter(100);
            std::string stream(c.bytesBeforeEtx, 'a');
            if (c.withEtx) stream.push_back('\x03');
            EXPECT_EQ(FeedInReads(splitter, stream, readSize).last, c.result) << c.name << ", reads of " << readSize;
        }
    }
}

TEST(FrameSplitter, StoppingDropsTheRestAndAWholeFrameLeavesNothingBehind)
{
    FrameSplitter splitter(100);
    int handled = 0;
    // Returns false at the first frame, as 1 < 1 fails, so "b" is not handled and "c" is not kept.
    const auto once = [&handled](std::string_view) { return ++handled < 1; };
    EXPECT_EQ(splitter.Feed(Bytes("a[ETX]b[ETX]c"), once), FrameSplitter::Result::Stopped);
    EXPECT_EQ(handled, 1);
    EXPECT_FALSE(splitter.HasPartial());

    FrameSplitter again(100);
    const auto all = [](std::string_view) { return true; };
    again.Feed("abc", all);
    EXPECT_EQ(again.partialsBegun(), 1u);
    // Completes the frame begun by "abc" and begins no other, so the count stays at 1 until "g"
    // arrives.
    again.Feed(Bytes("def[ETX]"), all);
    EXPECT_FALSE(again.HasPartial()) << "an idle connection keeps no buffer";
    again.Feed("g", all);
    EXPECT_EQ(again.partialsBegun(), 2u) << "a new unfinished frame is told apart from the last";
}

}  // namespace

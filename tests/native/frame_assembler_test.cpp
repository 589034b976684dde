#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FrameAssembler.h"
#include "WireText.h"

namespace {

using testing_wire::Bytes;

// The two ways of taking frames; every behaviour of the stream is the same
// for both.
enum class Take { Copy, InPlace };

template <std::size_t Capacity>
std::vector<std::string> TakeAll(wire::FrameAssembler<Capacity>& assembler, Take take)
{
    std::vector<std::string> frames;
    if (take == Take::InPlace) {
        while (const std::optional<std::string_view> frame = assembler.TakeFrame()) frames.emplace_back(*frame);
    } else {
        static std::vector<char> frame(Capacity);
        for (std::ptrdiff_t length; (length = assembler.TakeFrame(frame)) >= 0;) {
            frames.emplace_back(frame.data(), static_cast<std::size_t>(length));
        }
    }
    return frames;
}

// Stands in for the socket reader: copies `bytes` into the assembler in
// reads of at most `chunk` bytes and collects every frame it gives out.
// Stops when the assembler has no room, as the client drops the connection.
template <std::size_t Capacity>
std::vector<std::string> Feed(wire::FrameAssembler<Capacity>& assembler, std::string_view bytes, Take take,
                              std::size_t chunk = SIZE_MAX)
{
    std::vector<std::string> frames;
    while (!bytes.empty()) {
        const std::span<char> space = assembler.FreeSpace();
        if (space.empty()) break;
        const std::size_t count = std::min({chunk, space.size(), bytes.size()});
        std::copy_n(bytes.data(), count, space.data());
        assembler.Commit(count);
        bytes.remove_prefix(count);
        for (std::string& frame : TakeAll(assembler, take)) frames.push_back(std::move(frame));
    }
    return frames;
}

// `length` bytes of every value but ETX, NUL, STX and LF among them.
std::string Filler(std::size_t length)
{
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        const char byte = static_cast<char>(i * 7 % 256);
        bytes[i] = byte == wire::ETX ? 'x' : byte;
    }
    return bytes;
}

class FrameAssemblerTest : public testing::TestWithParam<Take> {};

INSTANTIATE_TEST_SUITE_P(BothWays, FrameAssemblerTest, testing::Values(Take::Copy, Take::InPlace),
                         [](const testing::TestParamInfo<Take>& info) {
                             return info.param == Take::Copy ? "Copy" : "InPlace";
                         });

TEST_P(FrameAssemblerTest, TwoFramesInOneRead)
{
    wire::FrameAssembler<4095> assembler;
    const auto frames = Feed(assembler, Bytes("[STX]USRLIST[ETX][STX]No such user[LF]ERROR[ETX]"), GetParam());
    EXPECT_EQ(frames, (std::vector<std::string>{Bytes("[STX]USRLIST"), Bytes("[STX]No such user[LF]ERROR")}));
    EXPECT_EQ(assembler.Pending(), 0u);
}

TEST_P(FrameAssemblerTest, FrameOverTwoReadsWaitsForItsEtx)
{
    wire::FrameAssembler<4095> assembler;
    EXPECT_TRUE(Feed(assembler, Bytes("[STX]MESSAGE[LF]2002-05"), GetParam()).empty());
    EXPECT_EQ(assembler.Pending(), 16u);
    const auto frames = Feed(assembler, Bytes("-17[ETX][STX]USR"), GetParam());
    EXPECT_EQ(frames, std::vector<std::string>{Bytes("[STX]MESSAGE[LF]2002-05-17")});
    EXPECT_EQ(assembler.Pending(), 4u);  // the next frame's start waits
}

TEST_P(FrameAssemblerTest, ReadEndingAtEtxLeavesNothingPending)
{
    wire::FrameAssembler<4095> assembler;
    EXPECT_EQ(Feed(assembler, Bytes("[STX]A[ETX][STX]B[ETX]"), GetParam()).size(), 2u);
    EXPECT_EQ(assembler.Pending(), 0u);
    EXPECT_EQ(assembler.FreeSpace().size(), 4095u);
}

TEST_P(FrameAssemblerTest, NulBytesLoseNoFrame)
{
    wire::FrameAssembler<4095> assembler;
    const auto frames = Feed(assembler, Bytes("[STX]A[x00]B[ETX][x00][STX]C[ETX][x00]"), GetParam());
    EXPECT_EQ(frames, (std::vector<std::string>{Bytes("[STX]A[x00]B"), Bytes("[x00][STX]C")}));
    EXPECT_EQ(assembler.Pending(), 1u);
}

TEST_P(FrameAssemblerTest, WaitingBytesMoveToTheFrontToMakeRoom)
{
    wire::FrameAssembler<16> assembler;
    EXPECT_EQ(Feed(assembler, Bytes("[STX]AB[ETX][STX]CD"), GetParam()).size(), 1u);
    EXPECT_EQ(assembler.FreeSpace().size(), 13u);
    // Twelve more bytes fit behind the three waiting ones only after the move.
    const auto frames = Feed(assembler, std::string(12, 'e') + Bytes("[ETX]"), GetParam());
    EXPECT_EQ(frames, std::vector<std::string>{Bytes("[STX]CD") + std::string(12, 'e')});
}

TEST_P(FrameAssemblerTest, ReadSizeDoesNotChangeTheFrames)
{
    const std::string stream = Bytes(
        "junk[STX]MESSAGE[LF]2002-05-17 10:20:30[LF]mjones[LF]42[LF]See you.[ETX]"
        "[STX]USRLIST[LF]1    jsmith[ETX][ETX][STX]Disk full[LF]ERROR[ETX][STX]tail");
    wire::FrameAssembler<4095> whole;
    const auto expected = Feed(whole, stream, GetParam());
    ASSERT_EQ(expected.size(), 4u);
    for (const std::size_t chunk : {1u, 2u, 3u, 7u, 64u}) {
        wire::FrameAssembler<4095> assembler;
        EXPECT_EQ(Feed(assembler, stream, GetParam(), chunk), expected) << chunk;
        EXPECT_EQ(assembler.Pending(), whole.Pending()) << chunk;
    }
}

// The client's 64 KiB buffer at its limits, in segment-sized and in
// one-byte reads.
TEST_P(FrameAssemblerTest, FramesUpToTheWholeBuffer)
{
    constexpr std::size_t capacity = 65536;
    const std::string shortFrame = Bytes("[STX]USRLIST");
    const std::string wholeBuffer = Filler(capacity - 1);  // with its ETX it fills the buffer
    const struct {
        const char* name;
        std::string stream;
        std::vector<std::string> frames;
        std::size_t pending;
        std::size_t room;  // FreeSpace() afterwards
    } cases[] = {
        {"a frame filling the buffer, behind a short one", shortFrame + Bytes("[ETX]") + wholeBuffer + Bytes("[ETX]"),
         {shortFrame, wholeBuffer}, 0, capacity},
        {"a frame filling the buffer, then the next one's start",
         wholeBuffer + Bytes("[ETX]") + shortFrame, {wholeBuffer}, shortFrame.size(), capacity - shortFrame.size()},
        {"the whole buffer waiting without an ETX has no room", shortFrame + Bytes("[ETX]") + Filler(capacity),
         {shortFrame}, capacity, 0},
        {"one byte short of the whole buffer still has room", Filler(capacity - 1), {}, capacity - 1, 1},
    };
    for (const auto& c : cases) {
        for (const std::size_t chunk : {std::size_t{1460}, std::size_t{1}}) {
            auto assembler = std::make_unique<wire::FrameAssembler<capacity>>();
            EXPECT_EQ(Feed(*assembler, c.stream, GetParam(), chunk), c.frames) << c.name << ", reads of " << chunk;
            EXPECT_EQ(assembler->Pending(), c.pending) << c.name << ", reads of " << chunk;
            EXPECT_EQ(assembler->FreeSpace().size(), c.room) << c.name << ", reads of " << chunk;
            EXPECT_TRUE(TakeAll(*assembler, GetParam()).empty()) << c.name << ", reads of " << chunk;
        }
    }
}

TEST_P(FrameAssemblerTest, ClearForgetsWhatWasSearched)
{
    wire::FrameAssembler<16> assembler;
    EXPECT_TRUE(Feed(assembler, "abcdef", GetParam()).empty());
    assembler.Clear();
    EXPECT_EQ(assembler.Pending(), 0u);
    EXPECT_EQ(Feed(assembler, Bytes("[ETX]gh[ETX]"), GetParam()), (std::vector<std::string>{"", "gh"}));
}

TEST(FrameAssemblerInPlace, ViewsLieInTheBufferAndLastUntilTheNextRead)
{
    wire::FrameAssembler<64> assembler;
    const std::span<char> space = assembler.FreeSpace();
    const std::string read = Bytes("[STX]A[ETX][STX]BC[ETX][STX]D");
    std::copy(read.begin(), read.end(), space.begin());
    assembler.Commit(read.size());
    const std::optional<std::string_view> first = assembler.TakeFrame();
    const std::optional<std::string_view> second = assembler.TakeFrame();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(assembler.TakeFrame());
    // Not copied: each view is its frame's place in the read.
    EXPECT_EQ(first->data(), space.data());
    EXPECT_EQ(second->data(), space.data() + 3);
    // Taking the second frame left the first one's bytes alone.
    EXPECT_EQ(*first, Bytes("[STX]A"));
    EXPECT_EQ(*second, Bytes("[STX]BC"));
    EXPECT_EQ(assembler.Pending(), 2u);
}

// The client's frame handler can run a nested message loop that reads the
// socket again and takes frames through the same assembler. The handler
// copies its frame first; afterwards the outer loop goes on with what is
// left, and every frame is handled once, in stream order.
TEST(FrameAssemblerInPlace, NestedReadsWhileHandlingAFrame)
{
    constexpr std::size_t capacity = 24;
    const std::vector<std::string> frames = {Bytes("[STX]first frame"), Bytes("[STX]second"), Bytes("[STX]third"),
                                             Bytes("[STX]fourth")};
    const std::string read1 = frames[0] + Bytes("[ETX]") + frames[1].substr(0, 3);
    const std::string nestedRead = frames[1].substr(3) + Bytes("[ETX]") + frames[2] + Bytes("[ETX]") +
                                   frames[3].substr(0, 2);
    const std::string read3 = frames[3].substr(2) + Bytes("[ETX]");
    // The nested read fits only once the first frame's bytes are gone, so
    // the nested FreeSpace() moves the waiting bytes over the outer view.
    ASSERT_GT(read1.size() + nestedRead.size(), capacity);

    for (const std::size_t nestedTakes : {std::size_t{0}, std::size_t{1}, std::size_t{2}, SIZE_MAX}) {
        wire::FrameAssembler<capacity> assembler;
        const auto receive = [&assembler](std::string_view bytes) {
            const std::span<char> space = assembler.FreeSpace();
            ASSERT_GE(space.size(), bytes.size());
            std::copy(bytes.begin(), bytes.end(), space.begin());
            assembler.Commit(bytes.size());
        };
        std::vector<std::string> handled;
        bool nestedLoopRan = false;
        std::function<void(std::string_view)> handle = [&](std::string_view frame) {
            handled.emplace_back(frame);  // before anything nested can run
            if (nestedLoopRan) return;
            nestedLoopRan = true;
            receive(nestedRead);
            for (std::size_t i = 0; i < nestedTakes; ++i) {
                const std::optional<std::string_view> nested = assembler.TakeFrame();
                if (!nested) break;
                handle(*nested);
            }
        };
        for (const std::string& read : {read1, read3}) {
            receive(read);
            while (const std::optional<std::string_view> frame = assembler.TakeFrame()) handle(*frame);
        }
        EXPECT_EQ(handled, frames) << "nested loop takes " << nestedTakes;
        EXPECT_EQ(assembler.Pending(), 0u) << "nested loop takes " << nestedTakes;
    }
}

}  // namespace

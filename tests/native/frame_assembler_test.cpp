#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FrameAssembler.h"
#include "WireText.h"

namespace {

using testing_wire::Bytes;

// Stands in for the socket reader: copies `bytes` into the assembler in
// reads of at most `chunk` bytes and collects every frame it gives out.
template <std::size_t Capacity>
std::vector<std::string> Feed(wire::FrameAssembler<Capacity>& assembler, std::string_view bytes,
                              std::size_t chunk = SIZE_MAX)
{
    std::vector<std::string> frames;
    char frame[Capacity];
    while (!bytes.empty()) {
        const std::span<char> space = assembler.FreeSpace();
        if (space.empty()) break;
        const std::size_t count = std::min({chunk, space.size(), bytes.size()});
        std::copy_n(bytes.data(), count, space.data());
        assembler.Commit(count);
        bytes.remove_prefix(count);
        for (std::ptrdiff_t length; (length = assembler.TakeFrame(frame)) >= 0;) {
            frames.emplace_back(frame, static_cast<std::size_t>(length));
        }
    }
    return frames;
}

TEST(FrameAssembler, TwoFramesInOneRead)
{
    wire::FrameAssembler<4095> assembler;
    const auto frames = Feed(assembler, Bytes("[STX]USRLIST[ETX][STX]No such user[LF]ERROR[ETX]"));
    EXPECT_EQ(frames, (std::vector<std::string>{Bytes("[STX]USRLIST"), Bytes("[STX]No such user[LF]ERROR")}));
    EXPECT_EQ(assembler.Pending(), 0u);
}

TEST(FrameAssembler, FrameOverTwoReadsWaitsForItsEtx)
{
    wire::FrameAssembler<4095> assembler;
    EXPECT_TRUE(Feed(assembler, Bytes("[STX]MESSAGE[LF]2002-05")).empty());
    EXPECT_EQ(assembler.Pending(), 16u);
    const auto frames = Feed(assembler, Bytes("-17[ETX][STX]USR"));
    EXPECT_EQ(frames, std::vector<std::string>{Bytes("[STX]MESSAGE[LF]2002-05-17")});
    EXPECT_EQ(assembler.Pending(), 4u);  // the next frame's start waits
}

TEST(FrameAssembler, ReadEndingAtEtxLeavesNothingPending)
{
    wire::FrameAssembler<4095> assembler;
    EXPECT_EQ(Feed(assembler, Bytes("[STX]A[ETX][STX]B[ETX]")).size(), 2u);
    EXPECT_EQ(assembler.Pending(), 0u);
    EXPECT_EQ(assembler.FreeSpace().size(), 4095u);
}

TEST(FrameAssembler, NulBytesLoseNoFrame)
{
    wire::FrameAssembler<4095> assembler;
    const auto frames = Feed(assembler, Bytes("[STX]A[x00]B[ETX][x00][STX]C[ETX][x00]"));
    EXPECT_EQ(frames, (std::vector<std::string>{Bytes("[STX]A[x00]B"), Bytes("[x00][STX]C")}));
    EXPECT_EQ(assembler.Pending(), 1u);
}

TEST(FrameAssembler, FullBufferWithoutEtxHasNoRoom)
{
    wire::FrameAssembler<16> assembler;
    EXPECT_TRUE(Feed(assembler, std::string(16, 'x')).empty());
    EXPECT_EQ(assembler.Pending(), 16u);
    EXPECT_TRUE(assembler.FreeSpace().empty());
    char frame[16];
    EXPECT_EQ(assembler.TakeFrame(frame), -1);
}

TEST(FrameAssembler, FrameFillingTheWholeBufferIsTaken)
{
    wire::FrameAssembler<16> assembler;
    const std::string frame = Bytes("[STX]") + std::string(14, 'x') + Bytes("[ETX]");
    ASSERT_EQ(frame.size(), 16u);
    EXPECT_EQ(Feed(assembler, frame), std::vector<std::string>{frame.substr(0, 15)});
    EXPECT_EQ(assembler.Pending(), 0u);
}

TEST(FrameAssembler, WaitingBytesMoveToTheFrontToMakeRoom)
{
    wire::FrameAssembler<16> assembler;
    EXPECT_EQ(Feed(assembler, Bytes("[STX]AB[ETX][STX]CD")).size(), 1u);
    EXPECT_EQ(assembler.FreeSpace().size(), 13u);
    // Twelve more bytes fit behind the three waiting ones only after the move.
    const auto frames = Feed(assembler, std::string(12, 'e') + Bytes("[ETX]"));
    EXPECT_EQ(frames, std::vector<std::string>{Bytes("[STX]CD") + std::string(12, 'e')});
}

TEST(FrameAssembler, ReadSizeDoesNotChangeTheFrames)
{
    const std::string stream = Bytes(
        "junk[STX]MESSAGE[LF]2002-05-17 10:20:30[LF]mjones[LF]42[LF]See you.[ETX]"
        "[STX]USRLIST[LF]1    jsmith[ETX][ETX][STX]Disk full[LF]ERROR[ETX][STX]tail");
    wire::FrameAssembler<4095> whole;
    const auto expected = Feed(whole, stream);
    ASSERT_EQ(expected.size(), 4u);
    for (const std::size_t chunk : {1u, 2u, 3u, 7u, 64u}) {
        wire::FrameAssembler<4095> assembler;
        EXPECT_EQ(Feed(assembler, stream, chunk), expected) << chunk;
        EXPECT_EQ(assembler.Pending(), whole.Pending()) << chunk;
    }
}

}  // namespace

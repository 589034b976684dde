// Zero pages given back: which pages of a block go back to the system,
// that every byte reads as before, and what a block watch notes. Whether a
// page is resident is asked of the kernel (mincore).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "BlockWatch.h"

namespace {

using namespace memotak;

const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// Eight pages of private memory, every one resident; a block stands in
// them from 100 bytes into the first page to 50 bytes into the last, so
// its whole pages are the second to the seventh.
class Pages {
public:
    static constexpr std::size_t count = 8;

    Pages()
    {
        void* mapped = mmap(nullptr, count * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(mapped, MAP_FAILED);
        base_ = static_cast<unsigned char*>(mapped);
        std::memset(base_, 0, count * page);  // every page taken
    }
    ~Pages() { munmap(base_, count * page); }

    unsigned char* at(std::size_t pageIndex, std::size_t offset) { return base_ + pageIndex * page + offset; }
    unsigned char* blockBegin() { return at(0, 100); }
    std::size_t blockSize() const { return (count - 1) * page + 50 - 100; }
    std::vector<bool> Resident() const
    {
        std::vector<unsigned char> flags(count);
        EXPECT_EQ(mincore(base_, count * page, flags.data()), 0);
        std::vector<bool> resident;
        for (const unsigned char flag : flags) resident.push_back((flag & 1) != 0);
        return resident;
    }
    std::vector<unsigned char> Bytes() const { return {base_, base_ + count * page}; }

private:
    unsigned char* base_ = nullptr;
};

struct Row {
    const char* name;
    // Bytes written before: page, offset within it.
    std::vector<std::pair<std::size_t, std::size_t>> written;
    // The pages that stay resident after.
    std::vector<bool> resident;
};

TEST(ReturnZeroPages, GivesBackTheBlocksWholeZeroPagesAndKeepsEveryByte)
{
    const std::size_t last = page - 1;
    const Row rows[] = {
        {"a block of zeros", {}, {true, false, false, false, false, false, false, true}},
        {"a byte on one page", {{3, 17}}, {true, false, false, true, false, false, false, true}},
        {"the last byte of a page", {{5, last}}, {true, false, false, false, false, true, false, true}},
        {"bytes on every whole page", {{1, 0}, {2, 9}, {3, last}, {4, 1}, {5, 2}, {6, 3}},
         {true, true, true, true, true, true, true, true}},
        // The partial pages at the ends belong to the block's neighbours
        // too: theirs stay, written or not.
        {"the neighbours' bytes before and after", {{0, 10}, {7, 60}},
         {true, false, false, false, false, false, false, true}},
        {"the block's own bytes in its partial pages", {{0, 200}, {7, 20}},
         {true, false, false, false, false, false, false, true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pages pages;
        for (const auto& [index, offset] : row.written) *pages.at(index, offset) = 0x5a;
        const std::vector<unsigned char> before = pages.Bytes();
        const std::size_t returned = ReturnZeroPages(pages.blockBegin(), pages.blockSize());
        EXPECT_EQ(pages.Resident(), row.resident);
        std::size_t gone = 0;
        for (const bool resident : row.resident) gone += resident ? 0 : 1;
        EXPECT_EQ(returned, gone * page);
        EXPECT_EQ(pages.Bytes(), before);
    }
}

TEST(ReturnZeroPages, ABlockWithinOnePageGivesNothingBack)
{
    Pages pages;
    EXPECT_EQ(ReturnZeroPages(pages.at(2, 8), page - 16), 0u);
    EXPECT_EQ(pages.Resident(), std::vector<bool>(Pages::count, true));
}

TEST(BlockWatch, NotesTheLargeBlocksMadeWhileItIsArmedOnThisThread)
{
    char small[1], first[1], second[1], third[1];
    NotedBlocks outerNoted, innerNoted;
    BlockWatch::Note(first, BlockWatch::smallestBlock);  // none armed: nobody hears of it
    {
        BlockWatch outer(outerNoted);
        BlockWatch::Note(small, BlockWatch::smallestBlock - 1);
        BlockWatch::Note(first, BlockWatch::smallestBlock);
        EXPECT_EQ(outerNoted.count, 1u);
        {
            // A watch within a watch hears of what is made while it stands.
            BlockWatch inner(innerNoted);
            BlockWatch::Note(second, 17 * 1024);
        }
        BlockWatch::Note(third, 17 * 1024);
        // It keeps a bounded number.
        for (std::size_t i = 0; i < 2 * NotedBlocks::most; ++i) BlockWatch::Note(third, 17 * 1024);
    }
    BlockWatch::Note(second, 17 * 1024);
    ASSERT_EQ(innerNoted.count, 1u);
    EXPECT_EQ(innerNoted.blocks[0], second);
    ASSERT_EQ(outerNoted.count, NotedBlocks::most);
    EXPECT_EQ(outerNoted.blocks[0], first);
    EXPECT_EQ(outerNoted.sizes[0], BlockWatch::smallestBlock);
    EXPECT_EQ(outerNoted.blocks[1], third);
}

TEST(BlockWatch, GivesBackTheZeroPagesOfWhatItNoted)
{
    Pages pages;
    *pages.at(4, 0) = 1;
    NotedBlocks noted;
    {
        BlockWatch watch(noted);
        BlockWatch::Note(pages.blockBegin(), pages.blockSize());
    }
    EXPECT_EQ(noted.ReturnZeroPages(), 5 * page);
    EXPECT_EQ(pages.Resident(), (std::vector<bool>{true, false, false, false, true, false, false, true}));
}

}  // namespace

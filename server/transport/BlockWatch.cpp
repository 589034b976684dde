#include "BlockWatch.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace memotak {

namespace {

std::size_t PageBytes()
{
    static const std::size_t bytes = [] {
        const long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
    }();
    return bytes;
}

bool AllZero(const unsigned char* bytes, std::size_t count)
{
    // Word by word: a page is 512 of them.
    for (std::size_t at = 0; at < count; at += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, bytes + at, sizeof word);
        if (word != 0) return false;
    }
    return true;
}

}  // namespace

BlockWatch::BlockWatch(NotedBlocks& into) : outer_(armed_), into_(into) { armed_ = this; }

BlockWatch::~BlockWatch() { armed_ = outer_; }

void BlockWatch::Add(void* block, std::size_t size) noexcept
{
    if (into_.count == NotedBlocks::most) return;
    into_.blocks[into_.count] = block;
    into_.sizes[into_.count] = size;
    ++into_.count;
}

std::size_t NotedBlocks::ReturnZeroPages() const
{
    std::size_t returned = 0;
    for (std::size_t i = 0; i < count; ++i) returned += memotak::ReturnZeroPages(blocks[i], sizes[i]);
    return returned;
}

std::size_t ReturnZeroPages(void* block, std::size_t size)
{
    const std::size_t page = PageBytes();
    const auto begin = reinterpret_cast<std::uintptr_t>(block);
    // Only whole pages of the block: the partial ones at its ends are shared
    // with its neighbours on the heap (and with malloc's own bookkeeping).
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = (begin + size) / page * page;
    std::size_t returned = 0;
    std::uintptr_t run = 0;  // the start of the zero pages not yet given back
    const auto giveBack = [&](std::uintptr_t end) {
        // Should the system refuse, the pages just stay: nothing is lost.
        if (run != 0 && end > run && madvise(reinterpret_cast<void*>(run), end - run, MADV_DONTNEED) == 0) {
            returned += end - run;
        }
        run = 0;
    };
    for (std::uintptr_t at = first; at < last; at += page) {
        if (AllZero(reinterpret_cast<const unsigned char*>(at), page)) {
            if (run == 0) run = at;
        } else {
            giveBack(at);
        }
    }
    giveBack(last);
    return returned;
}

}  // namespace memotak

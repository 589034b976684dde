// Which large blocks the heap hands out while something is being made, and
// the pages of a block that hold nothing but zeros given back to the system.
//
// Asio's ssl::stream makes two buffers of a whole TLS record (17 KiB) for
// every encrypted connection and fills them with zeros as it makes them, so
// all their pages count in the server's memory from the first moment,
// although an idle connection holds nothing in them and Asio has no setting
// for their size. The server's executable replaces the global operator new
// (the replacement the C++ standard provides for) with one that is malloc's
// as before and that also tells the watch armed on the calling thread, if
// any, of each block of at least `smallestBlock` bytes. A session arms a
// watch while its stream is made and later gives back the pages of those
// blocks that still hold only zeros: such a page reads the same after it
// has been given back, so nothing can change for the blocks' owner, and it
// is taken again only when something is written into it. A program without
// that operator new (the tests' own) notes nothing, and the blocks stay as
// they were made.
#pragma once

#include <cstddef>

namespace memotak {

// The blocks a watch heard of.
struct NotedBlocks {
    static constexpr std::size_t most = 4;  // later ones go unnoted

    void* blocks[most] = {};
    std::size_t sizes[most] = {};
    std::size_t count = 0;

    // Gives back the whole pages of the blocks that hold only zeros; the
    // bytes given back. Only while the blocks are alive, on the thread
    // that alone writes them.
    std::size_t ReturnZeroPages() const;
};

class BlockWatch {
public:
    // Smaller blocks have no whole page of their own worth giving back.
    static constexpr std::size_t smallestBlock = 8192;

    // Armed on this thread until it goes (watches nest), noting into `into`.
    explicit BlockWatch(NotedBlocks& into);
    ~BlockWatch();
    BlockWatch(const BlockWatch&) = delete;
    BlockWatch& operator=(const BlockWatch&) = delete;

    // Called by operator new for every block it hands out.
    static void Note(void* block, std::size_t size) noexcept
    {
        if (size >= smallestBlock && armed_ != nullptr) armed_->Add(block, size);
    }

private:
    void Add(void* block, std::size_t size) noexcept;

    static constinit inline thread_local BlockWatch* armed_ = nullptr;
    BlockWatch* outer_;
    NotedBlocks& into_;
};

// Gives back to the system every whole page within [block, block + size)
// that holds only zeros (it reads zeros after, as before); the bytes given
// back. For memory of this process's heap that no other thread writes.
std::size_t ReturnZeroPages(void* block, std::size_t size);

}  // namespace memotak

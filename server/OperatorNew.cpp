// The server's global operator new: malloc's, as the standard library's own
// is, and it tells the block watch armed on this thread (BlockWatch.h) of
// each block it hands out, so that an encrypted session can give back the
// pages of its stream's buffers that hold nothing yet. Only the server's
// executable has it. The library's other forms (arrays, nothrow) call this
// one; the aligned forms and every operator delete stay the library's,
// which free what malloc gave.
#include <cstdlib>
#include <new>

#include "BlockWatch.h"

void* operator new(std::size_t size)
{
    if (size == 0) size = 1;
    for (;;) {
        if (void* block = std::malloc(size)) {
            memotak::BlockWatch::Note(block, size);
            return block;
        }
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

// Cuts a byte stream into frames at each ETX.
//
// A fixed buffer, no allocation. Bytes are counted, never treated as
// NUL-terminated text, so a stray NUL in the stream loses nothing.
// A frame is copied out of the buffer before the caller handles it, so a
// handler that re-enters the reader (a nested message loop) finds the buffer
// consistent and may take later frames itself.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>

#include "Protocol.h"

namespace wire {

template <std::size_t Capacity>
class FrameAssembler {
public:
    static constexpr std::size_t capacity = Capacity;

    // Room for the next read, after moving the waiting bytes to the front.
    // Empty when `Capacity` bytes are waiting without an ETX.
    std::span<char> FreeSpace()
    {
        if (start_ != 0) {
            std::memmove(buffer_, buffer_ + start_, pending_);
            start_ = 0;
        }
        return {buffer_ + pending_, Capacity - pending_};
    }

    // Accounts for `count` bytes just read into FreeSpace().
    void Commit(std::size_t count) { pending_ += count; }

    // Copies the bytes in front of the next ETX into `frame` and takes them,
    // with the ETX, out of the buffer. Returns the frame's length, or -1 when
    // no whole frame waits. `frame` must hold `Capacity` bytes.
    std::ptrdiff_t TakeFrame(std::span<char> frame)
    {
        const char* begin = buffer_ + start_;
        const void* etx = std::memchr(begin, ETX, pending_);
        if (etx == nullptr) return -1;
        const std::size_t length = static_cast<const char*>(etx) - begin;
        std::memcpy(frame.data(), begin, length);
        start_ += length + 1;
        pending_ -= length + 1;
        if (pending_ == 0) start_ = 0;
        return static_cast<std::ptrdiff_t>(length);
    }

    std::size_t Pending() const { return pending_; }
    void Clear() { start_ = pending_ = 0; }

private:
    char buffer_[Capacity];
    std::size_t start_ = 0;    // first waiting byte
    std::size_t pending_ = 0;  // bytes waiting from start_ on
};

}  // namespace wire

// Cuts a byte stream into frames at each ETX.
//
// A fixed buffer, no allocation. Bytes are counted, never treated as
// NUL-terminated text, so a stray NUL in the stream loses nothing.
//
// A reader's loop is: FreeSpace(), read into it, Commit(), then TakeFrame()
// until it finds no whole frame. Frames can be taken two ways:
//
// - TakeFrame(std::span<char>) copies the frame out before the caller
//   handles it.
// - TakeFrame() returns a view into the buffer itself, so a frame of tens of
//   kilobytes is not copied at all and every frame of a read is cut where it
//   lies; the waiting bytes are moved at most once per read, in FreeSpace().
//
// Lifetime of a view from TakeFrame(): it stays valid across further
// TakeFrame() calls and ends at the next FreeSpace(), which may move the
// waiting bytes and hands out room that the next read overwrites. A frame
// handler that can run a nested message loop (a message box reads the socket
// again: FreeSpace(), Commit() and TakeFrame() re-enter this object) must
// copy what it needs out of the view before anything nested can run, and
// must not touch the view afterwards.
//
// The assembler itself keeps no state on the caller's stack, so such
// re-entrance leaves it consistent: frames the nested loop takes are gone,
// and when the handler returns the outer loop's next TakeFrame() goes on
// with whatever the buffer then holds, in stream order, each frame once.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "Protocol.h"

namespace wire {

template <std::size_t Capacity>
class FrameAssembler {
    static_assert(Capacity > 0, "a frame needs at least room for its ETX");

public:
    static constexpr std::size_t capacity = Capacity;

    // Room for the next read, after moving the waiting bytes to the front.
    // Empty when `Capacity` bytes are waiting without an ETX: no frame can
    // complete, and the reader drops the connection.
    std::span<char> FreeSpace()
    {
        if (begin_ != 0) {
            // Only the tail of an incomplete frame is left here, since the
            // reader took every whole frame of the last read in place.
            const std::size_t waiting = end_ - begin_;
            std::memmove(buffer_, buffer_ + begin_, waiting);
            scanned_ -= begin_;
            begin_ = 0;
            end_ = waiting;
        }
        return {buffer_ + end_, Capacity - end_};
    }

    // Accounts for `count` bytes just read into FreeSpace().
    void Commit(std::size_t count)
    {
        assert(count <= Capacity - end_);
        end_ += count;
    }

    // Takes the bytes in front of the next ETX, and the ETX, out of the
    // buffer and returns a view of them in place (see the lifetime rule
    // above); nothing when no whole frame waits.
    std::optional<std::string_view> TakeFrame()
    {
        const char* const etx = FindEtx();
        if (etx == nullptr) return std::nullopt;
        const std::string_view frame(buffer_ + begin_, static_cast<std::size_t>(etx - (buffer_ + begin_)));
        Consume(etx);
        return frame;
    }

    // Copies the bytes in front of the next ETX into `frame` and takes them,
    // with the ETX, out of the buffer. Returns the frame's length, or -1 when
    // no whole frame waits. `frame` must hold `Capacity` bytes.
    std::ptrdiff_t TakeFrame(std::span<char> frame)
    {
        const char* const etx = FindEtx();
        if (etx == nullptr) return -1;
        const std::size_t length = static_cast<std::size_t>(etx - (buffer_ + begin_));
        std::memcpy(frame.data(), buffer_ + begin_, length);
        Consume(etx);
        return static_cast<std::ptrdiff_t>(length);
    }

    std::size_t Pending() const { return end_ - begin_; }
    void Clear() { begin_ = end_ = scanned_ = 0; }

private:
    // The next ETX among the waiting bytes, or null. Bytes searched once are
    // never searched again: a 64 KiB frame arriving in small reads costs one
    // pass over its bytes, not one pass per read.
    const char* FindEtx()
    {
        const void* const etx = std::memchr(buffer_ + scanned_, ETX, end_ - scanned_);
        if (etx == nullptr) {
            scanned_ = end_;
            return nullptr;
        }
        return static_cast<const char*>(etx);
    }

    void Consume(const char* etx)
    {
        begin_ = static_cast<std::size_t>(etx - buffer_) + 1;
        scanned_ = begin_;
        // Nothing waits: the next read starts at the front and FreeSpace()
        // has nothing to move. Bytes are not touched, so views stay valid.
        if (begin_ == end_) Clear();
    }

    char buffer_[Capacity];
    std::size_t begin_ = 0;    // first waiting byte
    std::size_t scanned_ = 0;  // no ETX in [begin_, scanned_)
    std::size_t end_ = 0;      // one past the last waiting byte
};

}  // namespace wire

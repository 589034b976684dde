// Cuts a byte stream into frames at each ETX: the clients' TCP sessions, the
// admin sessions and the admin command all read through it. Unlike the
// client's fixed-size assembler it grows with an unfinished frame, up to its
// limit, and lets go of that buffer as soon as the frame is whole, so an idle
// connection holds no buffer at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Protocol.h"

namespace memotak {

class FrameSplitter {
public:
    enum class Result {
        Done,     // every whole frame was handed on; the rest waits
        Stopped,  // the handler asked to stop; the bytes behind are dropped
        TooLong,  // a frame reached the limit without its ETX
    };

    // A frame, STX to ETX, may be `maxFrameBytes` long.
    explicit FrameSplitter(std::size_t maxFrameBytes) : limit_(maxFrameBytes) {}

    // Hands each whole frame in `bytes` (what stands before its ETX) to
    // `onFrame`, in order, and keeps the unfinished rest. `onFrame` returns
    // false to stop. After TooLong nothing is kept and nothing more should
    // be fed: the stream is out of step.
    template <class OnFrame>
    Result Feed(std::string_view bytes, OnFrame&& onFrame)
    {
        while (!bytes.empty()) {
            const std::size_t etx = bytes.find(wire::ETX);
            const std::size_t length = partial_.size() + (etx == std::string_view::npos ? bytes.size() : etx);
            if (length >= limit_) {
                partial_ = std::string();
                return Result::TooLong;
            }
            if (etx == std::string_view::npos) {
                if (partial_.empty()) ++partialsBegun_;
                partial_.append(bytes);
                return Result::Done;
            }
            bool more = true;
            if (partial_.empty()) {
                more = onFrame(bytes.substr(0, etx));
            } else {
                // Released with the frame: an idle connection keeps no buffer.
                std::string frame = std::move(partial_);
                partial_ = std::string();
                frame.append(bytes.substr(0, etx));
                more = onFrame(std::string_view(frame));
            }
            if (!more) return Result::Stopped;
            bytes.remove_prefix(etx + 1);
        }
        return Result::Done;
    }

    bool HasPartial() const { return !partial_.empty(); }
    // The unfinished frame so far.
    std::string_view partial() const { return partial_; }
    // A new bound, for the frames from now on (a connection's first frames
    // may be longer than the rest).
    void SetLimit(std::size_t maxFrameBytes) { limit_ = maxFrameBytes; }
    // Counts the unfinished frames begun so far, so that a reader can tell
    // a new one from the one it already waited on.
    std::uint64_t partialsBegun() const { return partialsBegun_; }
    std::size_t limit() const { return limit_; }

private:
    std::size_t limit_;
    std::string partial_;  // the unfinished frame, without ETX
    std::uint64_t partialsBegun_ = 0;
};

}  // namespace memotak

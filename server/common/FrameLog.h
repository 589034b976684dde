// The server's frame log: one line per frame received or sent. Lines are
// buffered and written out once per turn of the event loop, so a burst costs
// one write, not one per frame; beyond its size cap the file is renamed to
// FILE.1 (replacing an older one) and a new one begun.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace memotak {

// Makes a frame's bytes readable on one line: [STX], [ETX], [LF] and [CR] for
// the framing bytes, [xHH] for every other byte below 0x20 and from 0x7F on,
// everything else unchanged.
std::string EscapeFrameBytes(std::string_view bytes);

class FrameLog {
public:
    FrameLog() = default;
    FrameLog(const FrameLog&) = delete;
    FrameLog& operator=(const FrameLog&) = delete;
    ~FrameLog();

    // Appends to `path`, so that a restarted server keeps the earlier lines.
    bool Open(const std::string& path, std::uint64_t maxBytes);
    bool IsOpen() const { return file_ != nullptr; }

    // "in USER BYTES": `frame` is what came before the ETX; the ETX is shown.
    void Received(std::string_view user, std::string_view frame);
    // "out USER BYTES": `frame` is the whole frame, STX through ETX.
    void Sent(std::string_view user, std::string_view frame);
    // Writes out what is buffered; rotates when the file has grown too big.
    void Flush();

private:
    void Write(std::string_view direction, std::string_view user, std::string_view bytes,
               bool addEtx);
    void Rotate();

    std::string path_;
    std::FILE* file_ = nullptr;
    std::string pending_;
    std::uint64_t written_ = 0;
    std::uint64_t maxBytes_ = 0;
};

}  // namespace memotak

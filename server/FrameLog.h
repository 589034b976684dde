// The server's frame log: one line per frame received or sent, written and
// flushed at once so that a test or an operator watching the file sees every
// frame as soon as the server has handled it.
#pragma once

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
    bool Open(const std::string& path);
    bool IsOpen() const { return file_ != nullptr; }

    // "in USER BYTES": `frame` is what came before the ETX; the ETX is shown.
    void Received(std::string_view user, std::string_view frame);
    // "out USER BYTES": `frame` is the whole frame, STX through ETX.
    void Sent(std::string_view user, std::string_view frame);

private:
    void Write(std::string_view direction, std::string_view user, std::string_view bytes,
               bool addEtx);

    std::FILE* file_ = nullptr;
};

}  // namespace memotak

/*
 * Makes frame bytes printable and appends one line per frame to a file. Received and Sent both go
 * through Write, which escapes the user name and the bytes and flushes the finished line. Until
 * Open has succeeded, Write returns at once, so callers need not ask whether a log is in use.
 */
#include "FrameLog.h"

#include "Protocol.h"

namespace memotak {

std::string EscapeFrameBytes(std::string_view bytes)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Room for some escapes without growing: 80 bytes reserve 80 + 10 + 16 = 106. A frame with
    // more of them still fits, since append grows the string.
    out.reserve(bytes.size() + bytes.size() / 8 + 16);
    for (const char c : bytes) {
        // Plain char may be signed: 0xE9 would then be negative and pass for a control byte, and
        // its shifted value would index outside kHex. As unsigned it gives digits 14 and 9,
        // "[xE9]".
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case wire::STX: out.append("[STX]"); continue;
        case wire::ETX: out.append("[ETX]"); continue;
        case wire::LF: out.append("[LF]"); continue;
        case wire::CR: out.append("[CR]"); continue;
        default: break;
        }
        if (byte < 0x20 || byte >= 0x7F) {
            out.append("[x");
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
            out.push_back(']');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

FrameLog::~FrameLog()
{
    if (file_ != nullptr) std::fclose(file_);
}

bool FrameLog::Open(const std::string& path)
{
    // A second Open replaces the first file; if the new one cannot be opened, file_ is null and
    // logging stops.
    if (file_ != nullptr) std::fclose(file_);
    file_ = std::fopen(path.c_str(), "a");
    return file_ != nullptr;
}

void FrameLog::Received(std::string_view user, std::string_view frame)
{
    Write("in", user, frame, true);
}

void FrameLog::Sent(std::string_view user, std::string_view frame)
{
    Write("out", user, frame, false);
}

void FrameLog::Write(std::string_view direction, std::string_view user, std::string_view bytes,
                     bool addEtx)
{
    if (file_ == nullptr) return;
    std::string line(direction);
    line.push_back(' ');
    // A user name is a client's own text: escape it too, so that every entry
    // stays on one line whatever a client sends.
    line.append(user.empty() ? std::string("-") : EscapeFrameBytes(user));
    line.push_back(' ');
    line.append(EscapeFrameBytes(bytes));
    if (addEtx) line.append("[ETX]");
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

}  // namespace memotak

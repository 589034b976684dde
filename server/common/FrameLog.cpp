/*
 * Turns frames into readable lines and appends them to a size-capped file. Write escapes each
 * frame into pending_, and nothing reaches the file before Flush, which the destructor calls once
 * more. Flush is where written_ grows, so it is also what sets off Rotate. While file_ is null,
 * before Open or after a failed one, writing and flushing do nothing.
 */
#include "FrameLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "Protocol.h"

namespace memotak {

std::string EscapeFrameBytes(std::string_view bytes)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8 + 16);
    for (const char c : bytes) {
        // Plain char may be signed: 0xE9 would then be negative, and the hex digits would be
        // looked up outside the table.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case wire::STX: out.append("[STX]"); continue;
        case wire::ETX: out.append("[ETX]"); continue;
        case wire::LF: out.append("[LF]"); continue;
        case wire::CR: out.append("[CR]"); continue;
        default: break;
        }
        // Byte 0xE9 becomes [xE9], from hex[14] and hex[9].
        if (byte < 0x20 || byte >= 0x7F) {
            out.append("[x");
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
            out.push_back(']');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

namespace {

// The log holds every message's text: a new one is readable by the server alone.
std::FILE* OpenPrivately(const std::string& path)
{
    // The mode counts only when open creates the file; one that exists keeps its own.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "a");
    if (file == nullptr) close(fd);
    return file;
}

}  // namespace

FrameLog::~FrameLog()
{
    Flush();
    if (file_ != nullptr) std::fclose(file_);
}

bool FrameLog::Open(const std::string& path, std::uint64_t maxBytes)
{
    if (file_ != nullptr) std::fclose(file_);
    path_ = path;
    maxBytes_ = maxBytes;
    file_ = OpenPrivately(path);
    struct stat info {};
    // An existing file's size counts towards the cap, or each restart would allow it another
    // maxBytes.
    written_ = (file_ != nullptr && stat(path.c_str(), &info) == 0) ? static_cast<std::uint64_t>(info.st_size) : 0;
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
    pending_.append(direction);
    pending_.push_back(' ');
    // A user name is a client's own text: escape it too, so that every entry
    // stays on one line whatever a client sends.
    pending_.append(user.empty() ? std::string("-") : EscapeFrameBytes(user));
    pending_.push_back(' ');
    pending_.append(EscapeFrameBytes(bytes));
    if (addEtx) pending_.append("[ETX]");
    pending_.push_back('\n');
}

void FrameLog::Flush()
{
    if (file_ == nullptr || pending_.empty()) return;
    std::fwrite(pending_.data(), 1, pending_.size(), file_);
    std::fflush(file_);
    written_ += pending_.size();
    pending_.clear();
    // Checked after the write, so a file can pass the cap by its last batch, but no batch is split
    // between two files. A cap of 0 means no rotation.
    if (maxBytes_ != 0 && written_ >= maxBytes_) Rotate();
}

void FrameLog::Rotate()
{
    std::fclose(file_);
    const std::string older = path_ + ".1";
    std::rename(path_.c_str(), older.c_str());
    file_ = OpenPrivately(path_);
    written_ = 0;
}

}  // namespace memotak

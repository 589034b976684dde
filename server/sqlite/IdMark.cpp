#include "IdMark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace memotak {

namespace {

// Fixed width, so that each write replaces the whole record in one sector.
constexpr const char* format = "memotak-ids 1\nreserved %020" PRId64 "\nclosed %020" PRId64 "\n";
constexpr std::size_t recordBytes = 14 + 9 + 20 + 1 + 7 + 20 + 1;

std::string Reason(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

IdMark::~IdMark()
{
    if (fd_ >= 0) ::close(fd_);
}

bool IdMark::Open(const std::string& path, std::int64_t& next, std::string& error)
{
    path_ = path;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return error = Reason("cannot open the id mark", path), false;
    char record[recordBytes + 1] = {};
    const ssize_t got = pread(fd_, record, recordBytes, 0);
    if (got < 0) return error = Reason("cannot read the id mark", path), false;
    std::int64_t reserved = 0;
    std::int64_t closed = 0;
    if (got > 0) {
        if (static_cast<std::size_t>(got) != recordBytes ||
            std::sscanf(record, "memotak-ids 1\nreserved %" SCNd64 "\nclosed %" SCNd64 "\n", &reserved, &closed) !=
                2 ||
            reserved < 0 || closed < 0) {
            error = "the id mark " + path +
                    " is not one this server wrote; it keeps new message ids past those clients may still show."
                    " Move it away only with the database it belongs to";
            return false;
        }
        // Not stopped cleanly with this very counter: ids up to the
        // reservation may have reached clients.
        if (closed != next && reserved > next) next = reserved;
    } else {
        // A new file: its name in the directory must survive a power cut too.
        const std::string::size_type slash = path.rfind('/');
        const std::string directory = slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
        const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            ::close(dir);
        }
    }
    // Running from now on: a stop without Close must not pass for a clean one.
    return Write(std::max(reserved, next), 0, error);
}

bool IdMark::Reserve(std::int64_t next, std::string& error)
{
    if (fd_ < 0 || next <= reserved_) return true;
    return Write(next + block, 0, error);
}

void IdMark::Close(std::int64_t next)
{
    if (fd_ < 0) return;
    std::string ignored;
    Write(std::max(reserved_, next), next, ignored);
}

bool IdMark::Write(std::int64_t reserved, std::int64_t closed, std::string& error)
{
    char record[recordBytes + 1];
    std::snprintf(record, sizeof record, format, reserved, closed);
    if (pwrite(fd_, record, recordBytes, 0) != static_cast<ssize_t>(recordBytes) || fdatasync(fd_) != 0) {
        error = Reason("cannot write the id mark", path_);
        return false;
    }
    reserved_ = reserved;
    return true;
}

}  // namespace memotak

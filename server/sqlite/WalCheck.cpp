#include "WalCheck.h"

#include <fstream>
#include <vector>

namespace memotak {

namespace {

constexpr std::size_t headerBytes = 32;
constexpr std::size_t frameHeaderBytes = 24;

std::uint32_t BigEndian32(const unsigned char* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The log's checksum (the file format's own): over 32-bit words in the
// byte order the magic number names, two running sums.
struct Checksum {
    std::uint32_t s0 = 0;
    std::uint32_t s1 = 0;
    bool bigEndian = true;

    void Add(const unsigned char* data, std::size_t bytes)
    {
        for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
            const std::uint32_t a = bigEndian ? BigEndian32(data + i) : Little(data + i);
            const std::uint32_t b = bigEndian ? BigEndian32(data + i + 4) : Little(data + i + 4);
            s0 += a + s1;
            s1 += b + s0;
        }
    }
    static std::uint32_t Little(const unsigned char* p)
    {
        return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
    }
};

}  // namespace

WalFindings CheckWal(const std::string& path)
{
    WalFindings findings;
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return findings;
    findings.fileBytes = static_cast<std::uint64_t>(file.tellg());
    file.seekg(0);
    unsigned char header[headerBytes];
    if (findings.fileBytes < headerBytes || !file.read(reinterpret_cast<char*>(header), headerBytes)) return findings;
    const std::uint32_t magic = BigEndian32(header);
    const std::uint32_t pageBytes = BigEndian32(header + 8);
    const bool known = (magic == 0x377f0682 || magic == 0x377f0683) && pageBytes >= 512 && pageBytes <= 65536 &&
                       (pageBytes & (pageBytes - 1)) == 0;
    Checksum sum;
    sum.bigEndian = (magic & 1) != 0;
    sum.Add(header, 24);
    const std::uint32_t salt1 = BigEndian32(header + 16);
    const std::uint32_t salt2 = BigEndian32(header + 20);
    if (!known || sum.s0 != BigEndian32(header + 24) || sum.s1 != BigEndian32(header + 28)) {
        // SQLite ignores the whole log then; whatever it held is lost.
        findings.damagedHeader = findings.fileBytes > headerBytes;
        return findings;
    }
    findings.replayed = headerBytes;
    // One frame at a time: the log may be large, the check's memory is not.
    const std::size_t frameBytes = frameHeaderBytes + pageBytes;
    std::vector<unsigned char> frame(frameBytes);
    bool broken = false;
    for (std::uint64_t at = headerBytes; at + frameBytes <= findings.fileBytes; at += frameBytes) {
        if (!file.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frameBytes))) break;
        const bool ours = BigEndian32(frame.data() + 8) == salt1 && BigEndian32(frame.data() + 12) == salt2;
        const bool commit = BigEndian32(frame.data() + 4) != 0;
        if (!broken) {
            Checksum next = sum;
            next.Add(frame.data(), 8);
            next.Add(frame.data() + frameHeaderBytes, pageBytes);
            if (ours && next.s0 == BigEndian32(frame.data() + 16) && next.s1 == BigEndian32(frame.data() + 20)) {
                sum = next;
                if (commit) findings.replayed = at + frameBytes;
                continue;
            }
            broken = true;
        }
        // Beyond the break: frames of this log's generation that end a
        // transaction were committed, and replay will not reach them.
        // Frames of an older generation (other salts) are left over from
        // before the log was last restarted and were checkpointed.
        if (ours && commit) ++findings.lostCommits;
    }
    return findings;
}

std::string WalWarning(const std::string& path, const WalFindings& findings)
{
    if (findings.damagedHeader) {
        return "the database's log " + path + " (" + std::to_string(findings.fileBytes) +
               " bytes) has a damaged header: SQLite ignores all of it, and writes it held since the last "
               "checkpoint may be lost; message ids go on past those handed out";
    }
    if (findings.lostCommits == 0) return {};
    return "the database's log " + path + " (" + std::to_string(findings.fileBytes) + " bytes) stops short at byte " +
           std::to_string(findings.replayed) + ": " + std::to_string(findings.lostCommits) +
           " committed transactions after that are damaged and lost; message ids go on past those handed out";
}

}  // namespace memotak

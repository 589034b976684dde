// What SQLite will not say: whether the write-ahead log beside a database
// stops short. At start SQLite replays the log up to its first frame that
// fails its checksum and drops the rest without a word, so a flipped byte
// in the log loses every commit after it in silence. Read before the
// database is opened, the log tells whether committed frames of its own
// generation (its salts) lie beyond the point where replay will stop.
#pragma once

#include <cstdint>
#include <string>

namespace memotak {

struct WalFindings {
    std::uint64_t fileBytes = 0;    // the log's size; 0 when there is none
    std::uint64_t replayed = 0;     // bytes up to the end of its last good commit
    std::uint64_t lostCommits = 0;  // committed transactions beyond the break
    bool damagedHeader = false;     // the whole log is ignored
};

// Reads PATH (the "-wal" file); a missing or empty log finds nothing.
WalFindings CheckWal(const std::string& path);

// A warning for the event log when the log stops short; empty otherwise.
std::string WalWarning(const std::string& path, const WalFindings& findings);

}  // namespace memotak

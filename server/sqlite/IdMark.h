// The high-water mark of message ids, kept in a small file beside the
// database (DATABASE-ids) where restoring a backup over the database does
// not reach it. A client drops a message whose id is still on its screen,
// so an id handed out once must never be handed out again while a note may
// show it: not after a backup is put back, not after a damaged log took the
// last commits with it.
//
// The file says how far ids may have gone ("reserved") and, after a clean
// stop, where the database's id counter stood then ("closed"). At start, a
// counter equal to the closed one goes on as it is; any other (a restored
// copy, a database behind a crash or a damaged log) moves up to the
// reservation. Reservations are taken a block ahead, so the file is synced
// once per block of ids, not per commit.
#pragma once

#include <cstdint>
#include <string>

namespace memotak {

class IdMark {
public:
    // Ids reserved ahead at a time.
    static constexpr std::int64_t block = 65536;

    IdMark() = default;
    ~IdMark();
    IdMark(const IdMark&) = delete;
    IdMark& operator=(const IdMark&) = delete;

    // Opens or makes the file (0600, never through a link). `next` is the
    // database's id counter; on return, the id to go on with. False with a
    // reason when the file cannot be read, is not one of ours, or cannot be
    // written.
    bool Open(const std::string& path, std::int64_t& next, std::string& error);

    // Before a commit that takes the counter to `next`: a new block is
    // reserved and synced when `next` passes the reservation.
    bool Reserve(std::int64_t next, std::string& error);
    // At a clean stop, with the counter as committed.
    void Close(std::int64_t next);

private:
    bool Write(std::int64_t reserved, std::int64_t closed, std::string& error);

    std::string path_;
    int fd_ = -1;
    std::int64_t reserved_ = 0;
};

}  // namespace memotak

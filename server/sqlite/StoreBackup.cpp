#include "StoreBackup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace memotak {

StoreBackup::StoreBackup(sqlite3* source, std::string destination) : path_(std::move(destination))
{
    if (sqlite3_open_v2(path_.c_str(), &destination_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        Fail("cannot open the copy");
        return;
    }
    backup_ = sqlite3_backup_init(destination_, "main", source, "main");
    if (backup_ == nullptr) Fail("cannot start the copy");
    writeback_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
}

StoreBackup::~StoreBackup()
{
    if (!done_) Discard();
    if (writeback_ >= 0) close(writeback_);
}

void StoreBackup::Discard()
{
    if (backup_ != nullptr) sqlite3_backup_finish(backup_);
    backup_ = nullptr;
    sqlite3_close(destination_);
    destination_ = nullptr;
    // Half a copy is worse than none: it would look like a backup. Its
    // rollback journal goes with it. Done before the failure is told, so
    // that whoever hears of it finds nothing left.
    unlink(path_.c_str());
    unlink((path_ + "-journal").c_str());
}

StoreBackup::Progress StoreBackup::Fail(const char* what, int status, int system)
{
    // A failed step leaves its code with the backup, not with the copy's
    // connection, whose own message would be "not an error"; the system's
    // reason ("No space left on device") says what to mend.
    std::string reason = status != SQLITE_OK ? sqlite3_errstr(status)
                         : destination_ != nullptr ? sqlite3_errmsg(destination_)
                                                   : "out of memory";
    if (system != 0) reason += std::string(" (") + std::strerror(system) + ")";
    error_ = std::string(what) + ": " + reason;
    if (status != SQLITE_OK) Discard();
    return Progress::Failed;
}

StoreBackup::Progress StoreBackup::Copy(int pages)
{
    if (done_) return Progress::Done;
    if (backup_ == nullptr) return Progress::Failed;
    errno = 0;
    const int status = sqlite3_backup_step(backup_, pages);
    const int system = errno;
    // The copy's pages start on their way to the disk now, so that the sync
    // at the end, which holds the loop, finds little left to write.
    if (writeback_ >= 0) sync_file_range(writeback_, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (status == SQLITE_OK || status == SQLITE_BUSY || status == SQLITE_LOCKED) return Progress::More;
    if (status != SQLITE_DONE) return Fail("cannot write the copy", status, system);
    // Finishing commits the copy's own transaction, which syncs it.
    errno = 0;
    const int finished = sqlite3_backup_finish(backup_);
    backup_ = nullptr;
    if (finished != SQLITE_OK) return Fail("cannot finish the copy", finished, errno);
    if (sqlite3_close(destination_) != SQLITE_OK) return Fail("cannot close the copy", SQLITE_ERROR, errno);
    destination_ = nullptr;
    done_ = true;
    return Progress::Done;
}

}  // namespace memotak

#include "StoreBackup.h"

#include <fcntl.h>
#include <unistd.h>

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
    if (backup_ != nullptr) sqlite3_backup_finish(backup_);
    sqlite3_close(destination_);
    if (writeback_ >= 0) close(writeback_);
    // Half a copy is worse than none: it would look like a backup.
    if (!done_) unlink(path_.c_str());
}

StoreBackup::Progress StoreBackup::Fail(const char* what)
{
    error_ = std::string(what) + ": " + (destination_ != nullptr ? sqlite3_errmsg(destination_) : "out of memory");
    return Progress::Failed;
}

StoreBackup::Progress StoreBackup::Copy(int pages)
{
    if (done_) return Progress::Done;
    if (backup_ == nullptr) return Progress::Failed;
    const int status = sqlite3_backup_step(backup_, pages);
    // The copy's pages start on their way to the disk now, so that the sync
    // at the end, which holds the loop, finds little left to write.
    if (writeback_ >= 0) sync_file_range(writeback_, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (status == SQLITE_OK || status == SQLITE_BUSY || status == SQLITE_LOCKED) return Progress::More;
    if (status != SQLITE_DONE) return Fail("cannot write the copy");
    // Finishing commits the copy's own transaction, which syncs it.
    const int finished = sqlite3_backup_finish(backup_);
    backup_ = nullptr;
    if (finished != SQLITE_OK) return Fail("cannot finish the copy");
    if (sqlite3_close(destination_) != SQLITE_OK) return Fail("cannot close the copy");
    destination_ = nullptr;
    done_ = true;
    return Progress::Done;
}

}  // namespace memotak

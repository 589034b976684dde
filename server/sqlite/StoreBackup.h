// An online copy of the store's database into a new file, made with
// SQLite's backup a slice of pages at a time, so that the server serves on
// between slices. Writes the server makes between slices go into the copy
// too (the copy reads through the server's own connection), so the finished
// copy holds everything committed up to its last slice.
#pragma once

#include <sqlite3.h>

#include <string>

#include "StoreCopy.h"

namespace memotak {

class StoreBackup final : public StoreCopy {
public:
    // `destination` is the new file, already made (empty) by the store.
    StoreBackup(sqlite3* source, std::string destination);
    ~StoreBackup() override;
    StoreBackup(const StoreBackup&) = delete;
    StoreBackup& operator=(const StoreBackup&) = delete;

    Progress Copy(int pages) override;
    const std::string& error() const override { return error_; }
    const std::string& path() const override { return path_; }

private:
    // Records the reason; a failure after the start also discards the copy.
    Progress Fail(const char* what, int status = SQLITE_OK, int system = 0);
    void Discard();

    std::string path_;
    sqlite3* destination_ = nullptr;
    sqlite3_backup* backup_ = nullptr;
    int writeback_ = -1;  // the copy's file, to start its writeback slice by slice
    std::string error_;
    bool done_ = false;
};

}  // namespace memotak

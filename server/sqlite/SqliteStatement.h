// One prepared SQLite statement, finalized with its owner. Texts are bound
// and read as blobs: user names and message texts are the clients' bytes in
// their own code page, never UTF-8 that SQLite might look into.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace memotak {

class SqliteStatement {
public:
    SqliteStatement() = default;
    SqliteStatement(sqlite3* db, std::string_view sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;

    bool ok() const { return statement_ != nullptr; }

    SqliteStatement& Bind(int index, std::int64_t value);
    SqliteStatement& Bind(int index, std::string_view bytes);

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step();
    // Steps to the end and resets; true when it ended with SQLITE_DONE.
    bool Run();
    void Reset();

    std::int64_t Integer(int column) const;
    std::string Bytes(int column) const;
    bool IsNull(int column) const;

private:
    sqlite3_stmt* statement_ = nullptr;
};

// The first column of a statement's first row; `status` is SQLITE_OK when
// there was one, an error code otherwise.
std::int64_t QueryInteger(sqlite3* db, const char* sql, int& status);

}  // namespace memotak

/*
 * Wraps SQLite's C calls for one statement: prepare, bind, step, read columns, finalize. Nothing
 * throws; a failed prepare leaves the handle null, which ok() reports, and stepping it returns an
 * error code. Column values belong to the current row, so they are read between Step() and the
 * next Step() or Reset().
 */
#include "SqliteStatement.h"

#include <utility>

namespace memotak {

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql)
{
    // The tail pointer is not asked for, so text after the first statement in `sql` is ignored.
    sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                       &statement_, nullptr);
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr))
{
}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept
{
    // Without this check, assigning a statement to itself would finalize the handle it then keeps.
    if (this != &other) {
        sqlite3_finalize(statement_);
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

SqliteStatement& SqliteStatement::Bind(int index, std::int64_t value)
{
    sqlite3_bind_int64(statement_, index, value);
    return *this;
}

SqliteStatement& SqliteStatement::Bind(int index, std::string_view bytes)
{
    // A zero-length blob must still be a blob, not NULL.
    static const char emptyText = 0;
    sqlite3_bind_blob64(statement_, index, bytes.empty() ? &emptyText : bytes.data(), bytes.size(),
                        SQLITE_TRANSIENT);
    return *this;
}

int SqliteStatement::Step() { return sqlite3_step(statement_); }

bool SqliteStatement::Run()
{
    int result = SQLITE_ROW;
    while (result == SQLITE_ROW) result = Step();
    // The reset keeps the error text on the connection, so a caller may still read sqlite3_errmsg
    // after a false result.
    Reset();
    return result == SQLITE_DONE;
}

void SqliteStatement::Reset()
{
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

std::int64_t SqliteStatement::Integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::string SqliteStatement::Bytes(int column) const
{
    // SQLite gives a null pointer for a zero-length blob as well as for NULL; both become an empty
    // string.
    const auto* data = static_cast<const char*>(sqlite3_column_blob(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    return data == nullptr ? std::string() : std::string(data, static_cast<std::size_t>(size));
}

bool SqliteStatement::IsNull(int column) const
{
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::int64_t QueryInteger(sqlite3* db, const char* sql, int& status)
{
    SqliteStatement statement(db, sql);
    if (!statement.ok()) {
        status = sqlite3_errcode(db);
        return 0;
    }
    status = statement.Step();
    // An empty result gives 0 with SQLITE_DONE in `status`, which tells it apart from a stored 0.
    const std::int64_t value = status == SQLITE_ROW ? statement.Integer(0) : 0;
    if (status == SQLITE_ROW) status = SQLITE_OK;
    return value;
}

}  // namespace memotak

// The SQLite store's schema: the mark that makes a database this server's
// own, and the history of its versions, each step a migration.
#pragma once

#include <cstdint>
#include <span>

namespace memotak {

// Each step takes a database from the version before it to its own, in one
// transaction with the steps after it. A new version is a new step at the
// end; a database of a version beyond the last step is another program's
// and is left alone.
struct SchemaMigration {
    std::int64_t version;
    const char* sql;
};

// "Memo" in ASCII: marks a database as this server's own.
inline constexpr std::int64_t storeApplicationId = 0x4D656D6F;

std::span<const SchemaMigration> SchemaMigrations();
// The version of the last step.
std::int64_t SchemaVersion();

}  // namespace memotak

// The PostgreSQL store's schema and the history of its versions, each step
// a migration. The steps done are rows of memotak_migrations, which also
// marks a database as this server's own.
#pragma once

#include <cstdint>
#include <span>

namespace memotak {

// Each step takes the database from the version before it to its own, in
// one transaction with the steps after it. A new version is a new step at
// the end; a database of a version beyond the last step is left alone.
struct PgMigration {
    std::int64_t version;
    const char* sql;
};

// The table of the steps done: a database that has tables but not this one
// is another program's.
inline constexpr const char* pgMigrationsTable = "memotak_migrations";

std::span<const PgMigration> PgMigrations();
// The version of the last step.
std::int64_t PgSchemaVersion();

}  // namespace memotak

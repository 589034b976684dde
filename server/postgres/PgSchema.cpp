#include "PgSchema.h"

#include <iterator>

namespace memotak {

namespace {

// The same shape as the SQLite store's latest version. Names and texts are
// bytea: the clients' bytes in their own code page. A message's seq is the
// order of storing, which rises for ever; its id is what the clients see,
// and may be given again once the 32-bit range is spent.
constexpr PgMigration migrations[] = {
    {1, R"sql(
CREATE TABLE users(
    name bytea PRIMARY KEY,
    self_made boolean NOT NULL,
    last_seen bigint NOT NULL,
    used boolean NOT NULL
);
CREATE TABLE messages(
    seq bigint PRIMARY KEY,
    id integer NOT NULL UNIQUE,
    recipient bytea NOT NULL,
    sender bytea NOT NULL,
    stamp text NOT NULL,
    body bytea NOT NULL,
    deleted_at bigint
);
CREATE INDEX messages_recipient ON messages(recipient, seq);
CREATE INDEX messages_undeleted ON messages(recipient, seq) WHERE deleted_at IS NULL;
CREATE INDEX messages_deleted ON messages(deleted_at, seq) WHERE deleted_at IS NOT NULL;
CREATE TABLE counters(name text PRIMARY KEY, value bigint NOT NULL);
INSERT INTO counters VALUES('next_id', 1), ('next_order', 1), ('reuse_from', 1);
CREATE TABLE groups(
    name bytea PRIMARY KEY,
    configured boolean NOT NULL
);
CREATE TABLE group_members(
    group_name bytea NOT NULL REFERENCES groups(name),
    member bytea NOT NULL,
    PRIMARY KEY(group_name, member)
);
CREATE INDEX group_members_member ON group_members(member);
)sql"},
    // The servers sharing the database, each by the name it is given: the
    // one holding a name proves it is alive by its heartbeat (the
    // database's clock, so that the nodes' clocks do not matter) and by its
    // connection (backend and backend_start, as pg_stat_activity shows it).
    {2, R"sql(
CREATE TABLE nodes(
    name text PRIMARY KEY,
    token text NOT NULL,
    backend integer NOT NULL,
    backend_start timestamptz,
    heartbeat timestamptz NOT NULL,
    started timestamptz NOT NULL DEFAULT now()
);
)sql"},
    // Who is logged on where: each node's count of sessions per user, gone
    // with its node's row.
    {3, R"sql(
CREATE TABLE presence(
    node text NOT NULL REFERENCES nodes(name) ON DELETE CASCADE,
    name bytea NOT NULL,
    sessions integer NOT NULL,
    PRIMARY KEY(node, name)
);
)sql"},
    // Sign-on: how each user last signed on, and for first use the hashes
    // of its current and its last issued secret (empty: not bound).
    {4, R"sql(
ALTER TABLE users ADD COLUMN sign_on text NOT NULL DEFAULT '';
ALTER TABLE users ADD COLUMN secret_current text NOT NULL DEFAULT '';
ALTER TABLE users ADD COLUMN secret_issued text NOT NULL DEFAULT '';
)sql"},
};

}  // namespace

std::span<const PgMigration> PgMigrations() { return migrations; }

std::int64_t PgSchemaVersion() { return std::end(migrations)[-1].version; }

}  // namespace memotak

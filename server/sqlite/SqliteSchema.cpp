#include "SqliteSchema.h"

#include <iterator>

namespace memotak {

namespace {

constexpr SchemaMigration migrations[] = {
    {1, R"sql(
CREATE TABLE users(
    name BLOB PRIMARY KEY,
    self_made INTEGER NOT NULL,
    last_seen INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE messages(
    id INTEGER PRIMARY KEY,
    recipient BLOB NOT NULL,
    sender BLOB NOT NULL,
    stamp TEXT NOT NULL,
    body BLOB NOT NULL,
    deleted_at INTEGER
);
CREATE INDEX messages_inbox ON messages(recipient, id) WHERE deleted_at IS NULL;
CREATE TABLE counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO counters VALUES('next_id', 1);
)sql"},
    // Ids may be given again once the range is spent, so the order of
    // storing gets a column of its own; users remember whether they were
    // ever used, so that unused self-made ones can go soon.
    {2, R"sql(
ALTER TABLE users ADD COLUMN used INTEGER NOT NULL DEFAULT 1;
CREATE TABLE messages_v2(
    seq INTEGER PRIMARY KEY,
    id INTEGER NOT NULL UNIQUE,
    recipient BLOB NOT NULL,
    sender BLOB NOT NULL,
    stamp TEXT NOT NULL,
    body BLOB NOT NULL,
    deleted_at INTEGER
);
INSERT INTO messages_v2 SELECT id, id, recipient, sender, stamp, body, deleted_at FROM messages;
DROP TABLE messages;
ALTER TABLE messages_v2 RENAME TO messages;
CREATE INDEX messages_recipient ON messages(recipient, seq);
CREATE INDEX messages_deleted ON messages(deleted_at) WHERE deleted_at IS NOT NULL;
INSERT INTO counters SELECT 'next_order', max(value, (SELECT coalesce(max(seq), 0) + 1 FROM messages))
    FROM counters WHERE name='next_id';
)sql"},
    // Groups made by the administrator, and their members; those the
    // config file names are marked, so that the file sets them at start.
    {3, R"sql(
CREATE TABLE groups(
    name BLOB PRIMARY KEY,
    configured INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE group_members(
    group_name BLOB NOT NULL REFERENCES groups(name),
    member BLOB NOT NULL,
    PRIMARY KEY(group_name, member)
) WITHOUT ROWID;
CREATE INDEX group_members_member ON group_members(member);
)sql"},
    // Sign-on: how each user last signed on, and for first use the hashes
    // of its current and its last issued secret (empty: not bound).
    {4, R"sql(
ALTER TABLE users ADD COLUMN sign_on TEXT NOT NULL DEFAULT '';
ALTER TABLE users ADD COLUMN secret_current TEXT NOT NULL DEFAULT '';
ALTER TABLE users ADD COLUMN secret_issued TEXT NOT NULL DEFAULT '';
)sql"},
};
}  // namespace

std::span<const SchemaMigration> SchemaMigrations() { return migrations; }

std::int64_t SchemaVersion() { return std::end(migrations)[-1].version; }

}  // namespace memotak

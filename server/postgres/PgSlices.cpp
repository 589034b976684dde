// PgStore's work in slices: a user's inbox emptied and the user removed
// (the admin's users --remove, the expiry), and the purge of deleted
// messages, each slice a bounded part of one turn.
#include <algorithm>
#include <utility>
#include <vector>

#include "PgStore.h"

namespace memotak {

// Takes the next slice of `name`'s inbox in order of seq, at most `limit` rows past the cursor.
// Its writes join the open turn and last only once CommitTurn succeeds. The turn holds the
// counters' row lock meanwhile, so `limit` also bounds how long another node's writing turn waits.
// The rows themselves stay, for Purge to remove later.
std::optional<PgStore::Removal> PgStore::EmptyInbox(std::string_view name, std::int64_t now, std::size_t limit,
                                                    Cursor& cursor)
{
    if (!BeginTurn()) return std::nullopt;
    PgParams params;
    params.Bytes(name).Int8(cursor.order).Int8(static_cast<std::int64_t>(limit));
    PgResult due = Run("inbox_due",
                       "SELECT seq, sender, length(body), deleted_at IS NULL FROM messages"
                       " WHERE recipient=$1 AND seq>$2 ORDER BY seq LIMIT $3",
                       params);
    if (!due.ok()) return Fail(due), std::nullopt;
    Removal removal;
    std::vector<std::int64_t> emptied;
    for (int row = 0; row < due.rows(); ++row) {
        cursor.order = due.Integer(row, 0);
        const auto textBytes = static_cast<std::uint64_t>(due.Integer(row, 2));
        const bool undeleted = due.Integer(row, 3) != 0;
        // Already deleted and without text: nothing to change, but the cursor has passed it and it
        // counts as looked at. An undeleted message with an empty text goes on, since it still has
        // to be marked deleted.
        if (textBytes == 0 && !undeleted) continue;
        emptied.push_back(cursor.order);
        // Credited to the sender, not to the owner of the inbox, and for the text alone, as the
        // row remains.
        removal.freed[due.Bytes(row, 1)] += textBytes;
        if (textBytes != 0) ++removal.emptied;
        if (undeleted) ++removal.messages;
    }
    removal.looked = static_cast<std::size_t>(due.rows());
    if (!emptied.empty()) {
        PgParams change;
        change.Int8Array(emptied).Int8(now);
        // coalesce keeps an earlier deletion time: a message deleted at 100 and emptied at 500
        // still has 100, so its age for Purge does not start again.
        PgResult done = Run("empty_by_seq",
                            "UPDATE messages SET body=''::bytea, deleted_at=coalesce(deleted_at, $2)"
                            " WHERE seq=ANY($1)",
                            change);
        if (!done.ok()) return Fail(done), std::nullopt;
    }
    // Its inbox's count, for the other nodes.
    if (removal.messages > 0) NoteChange(DirectoryChange::Kind::User, name);
    return removal;
}

// Finishes what EmptyInbox's slices began: the messages past the cursor are handled at once,
// without a limit, and the user and its memberships go in the same turn.
std::optional<PgStore::Removal> PgStore::RemoveUser(std::string_view name, std::int64_t now, const Cursor& cursor)
{
    if (!BeginTurn()) return std::nullopt;
    PgParams held;
    held.Bytes(name).Int8(cursor.order);
    // Read before the UPDATE, which leaves no lengths to sum. count(deleted_at) skips nulls, so 5
    // messages of which 2 are deleted give 3 undeleted.
    PgResult sums = Run("user_held",
                        "SELECT sender, sum(length(body))::bigint, count(*) - count(deleted_at) FROM messages"
                        " WHERE recipient=$1 AND seq>$2 GROUP BY sender",
                        held);
    if (!sums.ok()) return Fail(sums), std::nullopt;
    Removal removal;
    for (int row = 0; row < sums.rows(); ++row) {
        removal.freed[sums.Bytes(row, 0)] += static_cast<std::uint64_t>(sums.Integer(row, 1));
        removal.messages += sums.Integer(row, 2);
    }
    PgParams messages;
    messages.Bytes(name).Int8(now).Int8(cursor.order);
    PgResult emptied = Run("empty_user", "UPDATE messages SET body=''::bytea, deleted_at=coalesce(deleted_at, $2)"
                                         " WHERE recipient=$1 AND seq>$3", messages);
    if (!emptied.ok()) return Fail(emptied), std::nullopt;
    PgParams user;
    user.Bytes(name);
    PgResult removed = Run("remove_user", "DELETE FROM users WHERE name=$1", user);
    if (!removed.ok()) return Fail(removed), std::nullopt;
    // No foreign key ties group_members.member to users, so deleting the user does not take these
    // rows along.
    PgResult memberships = Run("remove_memberships", "DELETE FROM group_members WHERE member=$1", user);
    if (!memberships.ok()) return Fail(memberships), std::nullopt;
    NoteChange(DirectoryChange::Kind::User, name);
    return removal;
}

// Handles two ages in one walk. With removeBefore 100 and emptyBefore 200, a message deleted at 90
// is removed, one deleted at 150 loses its text if it has any, and one deleted at 250 is left.
std::optional<PgStore::Removal> PgStore::Purge(std::int64_t removeBefore, std::int64_t emptyBefore, std::size_t limit,
                                               Cursor& cursor)
{
    if (!BeginTurn()) return std::nullopt;
    // In the order of the index on deleted_at and seq, from the cursor on:
    // a message emptied by an earlier slice is not looked at again. First
    // the rest of the cursor's second, then the seconds after it.
#define MEMOTAK_PURGE_SELECT                                                                    \
    "SELECT id, sender, length(body), deleted_at<=$1, deleted_at, seq FROM messages"          \
    " WHERE deleted_at IS NOT NULL AND deleted_at<=$2 AND (deleted_at<=$1 OR length(body)>0) AND "
    struct Due {
        std::int64_t id;
        std::string sender;
        std::uint64_t textBytes;
        bool gone;
    };
    std::vector<Due> rows;
    const std::pair<const char*, const char*> walks[] = {
        {"purge_same_second", MEMOTAK_PURGE_SELECT "deleted_at=$4 AND seq>$5 ORDER BY seq LIMIT $3"},
        {"purge_later", MEMOTAK_PURGE_SELECT "deleted_at>$4 ORDER BY deleted_at, seq LIMIT $3"},
    };
#undef MEMOTAK_PURGE_SELECT
    // Both walks share one limit: with a limit of 10 and 3 rows from the first, the second may
    // take 7. The first leaves cursor.deletedAt as it was, so the second starts right after that
    // second.
    for (const auto& [name, sql] : walks) {
        if (rows.size() >= limit) break;
        PgParams params;
        // The larger bound keeps messages due for removal in the selection even when emptyBefore
        // is the earlier of the two.
        params.Int8(removeBefore).Int8(std::max(removeBefore, emptyBefore));
        params.Int8(static_cast<std::int64_t>(limit - rows.size())).Int8(cursor.deletedAt).Int8(cursor.order);
        PgResult due = Run(name, sql, params);
        if (!due.ok()) return Fail(due), std::nullopt;
        for (int row = 0; row < due.rows(); ++row) {
            rows.push_back({due.Integer(row, 0), due.Bytes(row, 1), static_cast<std::uint64_t>(due.Integer(row, 2)),
                            due.Integer(row, 3) != 0});
            cursor = {due.Integer(row, 4), due.Integer(row, 5)};
        }
    }
    Removal removal;
    std::vector<std::int64_t> gone, emptied;
    for (const Due& row : rows) {
        // A removed row also gives back what HeldBytes counts for an empty text. A text of 40
        // bytes emptied earlier was credited then, so its removal adds only that remainder.
        removal.freed[row.sender] += row.gone ? row.textBytes + HeldBytes("") : row.textBytes;
        ++(row.gone ? removal.messages : removal.emptied);
        (row.gone ? gone : emptied).push_back(row.id);
    }
    removal.looked = rows.size();
    if (!gone.empty()) {
        PgParams ids;
        ids.Int8Array(gone);
        // reuseFrom_ is lowered only once this has succeeded: at 500, with ids 620 and 310
        // removed, it becomes 310. CommitTurn saves it with the deletion, and Rollback puts it
        // back.
        PgResult removed = Run("purge_remove", "DELETE FROM messages WHERE id=ANY($1)", ids);
        if (!removed.ok()) return Fail(removed), std::nullopt;
        // The search for free ids goes on from the lowest one freed.
        reuseFrom_ = std::min(reuseFrom_, *std::min_element(gone.begin(), gone.end()));
    }
    if (!emptied.empty()) {
        PgParams ids;
        ids.Int8Array(emptied);
        // deleted_at is untouched, so the row is selected again once removeBefore reaches it, and
        // until then its empty body keeps it out.
        PgResult done = Run("purge_empty", "UPDATE messages SET body=''::bytea WHERE id=ANY($1)", ids);
        if (!done.ok()) return Fail(done), std::nullopt;
    }
    return removal;
}

}  // namespace memotak

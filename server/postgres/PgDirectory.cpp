// PgStore's directory: the users and the groups, read and written. Each
// write names what it changed to the other nodes at the turn's commit
// (NoteChange), so that they read it again.
#include <string>
#include <utility>
#include <vector>

#include "PgStore.h"

namespace memotak {

namespace {

// A user's row as LoadUsers and LoadUser read it.
constexpr const char* userRows =
    "SELECT u.name, u.self_made, u.used, u.last_seen,"
    " (SELECT count(*) FROM messages m WHERE m.recipient=u.name AND m.deleted_at IS NULL)"
    " FROM users u";

// Columns are read by position, so the select list of userRows and the field order of StoredUser
// must change together. The caller makes sure that the row exists.
StoredUser UserRow(const PgResult& query, int row)
{
    return {query.Bytes(row, 0), query.Integer(row, 1) != 0, query.Integer(row, 2) != 0, query.Integer(row, 3),
            static_cast<std::size_t>(query.Integer(row, 4))};
}

// A group's rows (one per member) as LoadGroups and LoadGroup read them.
constexpr const char* groupRows =
    "SELECT g.name, g.configured, m.member FROM groups g LEFT JOIN group_members m ON m.group_name=g.name";

// Folds the joined rows into one entry per group. A row is compared only with the last group made,
// so the rows of a group must be adjacent: a query for several groups has to sort by g.name, or a
// group would appear twice. Rows (a, x), (a, y), (b, NULL) give a with members x and y, and b with
// none.
std::vector<StoredGroup> GroupsOf(const PgResult& query)
{
    std::vector<StoredGroup> groups;
    for (int row = 0; row < query.rows(); ++row) {
        const std::string name = query.Bytes(row, 0);
        if (groups.empty() || groups.back().name != name) groups.push_back({name, query.Integer(row, 1) != 0, {}});
        // The left join gives a group without members a single row whose member is NULL: the group
        // is kept, with an empty list.
        if (!query.IsNull(row, 2)) groups.back().members.push_back(query.Bytes(row, 2));
    }
    return groups;
}

}  // namespace

// ---------------------------------------------------------------------------
// Users

std::optional<std::vector<StoredUser>> PgStore::LoadUsers()
{
    PgResult query = Read("load_users", userRows);
    // nullopt means that the read failed; a table without users gives an empty vector.
    if (!query.ok()) return std::nullopt;
    std::vector<StoredUser> users;
    users.reserve(static_cast<std::size_t>(query.rows()));
    for (int row = 0; row < query.rows(); ++row) users.push_back(UserRow(query, row));
    return users;
}

// The result tells only whether the read worked. True with an empty user means that no such name
// exists; on false, user is left as the caller had it.
bool PgStore::LoadUser(std::string_view name, std::optional<StoredUser>& user)
{
    PgParams params;
    params.Bytes(name);
    const std::string sql = std::string(userRows) + " WHERE u.name=$1";
    PgResult query = Read("load_user", sql.c_str(), params);
    if (!query.ok()) return false;
    user.reset();
    if (query.rows() == 1) user = UserRow(query, 0);
    return true;
}

// Both numbers come from one statement, so they describe the same moment and the self-made count
// cannot exceed the total.
std::optional<PgStore::UserCount> PgStore::CountUsers()
{
    PgResult count = Read("count_users", "SELECT count(*), count(*) FILTER (WHERE self_made) FROM users");
    if (!count.ok() || count.rows() != 1) return std::nullopt;
    return UserCount{static_cast<std::size_t>(count.Integer(0, 0)), static_cast<std::size_t>(count.Integer(0, 1))};
}

std::optional<BytesBySender> PgStore::HeldBySender()
{
    // Each message counts as its body's length plus what HeldBytes gives for an empty one. Were
    // that 100, bodies of 10 and 20 would sum to 230. Messages with deleted_at set count too,
    // unlike in userRows, and a sender without messages is absent from the map.
    const std::string sql = "SELECT sender, sum(length(body) + " + std::to_string(HeldBytes("")) +
                            ")::bigint FROM messages GROUP BY sender";
    PgResult query = Read("held_by_sender", sql.c_str());
    if (!query.ok()) return std::nullopt;
    BytesBySender held;
    for (int row = 0; row < query.rows(); ++row) {
        held[query.Bytes(row, 0)] = static_cast<std::uint64_t>(query.Integer(row, 1));
    }
    return held;
}

// Adding a name that exists merges the two, and an administrator's word wins in either order. A
// self-made, unused user added again with selfMade false gets self_made = true AND false = false
// and used = false OR true = true; an administrator's user added again as self-made stays as it
// was. last_seen is set only when the row is new.
bool PgStore::AddUser(std::string_view name, bool selfMade, std::int64_t now)
{
    if (!BeginTurn()) return false;
    PgParams params;
    params.Bytes(name).Bool(selfMade).Int8(now);
    // An administrator's user is used from the start: it never expires unused.
    PgResult added = Run("add_user",
                         "INSERT INTO users(name, self_made, last_seen, used) VALUES($1, $2, $3, NOT $2)"
                         " ON CONFLICT(name) DO UPDATE SET self_made=users.self_made AND excluded.self_made,"
                         " used=users.used OR excluded.used",
                         params);
    if (!added.ok()) return Fail(added);
    NoteChange(DirectoryChange::Kind::User, name);
    return true;
}

// A name that is not in the table updates no row and still returns true.
bool PgStore::TouchUser(std::string_view name, std::int64_t now)
{
    if (!BeginTurn()) return false;
    PgParams params;
    params.Bytes(name).Int8(now);
    PgResult touched = Run("touch_user", "UPDATE users SET last_seen=$2 WHERE name=$1", params);
    if (!touched.ok()) return Fail(touched);
    // The node that runs the expiry must know the log-on.
    NoteChange(DirectoryChange::Kind::User, name);
    return true;
}

bool PgStore::MarkUsed(std::string_view name)
{
    if (!BeginTurn()) return false;
    PgParams params;
    params.Bytes(name);
    PgResult marked = Run("mark_used", "UPDATE users SET used=true WHERE name=$1", params);
    if (!marked.ok()) return Fail(marked);
    // Noted only once the statement has succeeded, so a failed write announces nothing.
    NoteChange(DirectoryChange::Kind::User, name);
    return true;
}

// An unknown user gives a default record, not nullopt, which is kept for a failed read.
std::optional<SignOnRecord> PgStore::LoadSignOn(std::string_view name)
{
    PgParams params;
    params.Bytes(name);
    PgResult query =
        Read("load_sign_on", "SELECT sign_on, secret_current, secret_issued FROM users WHERE name=$1", params);
    if (!query.ok()) return std::nullopt;
    SignOnRecord record;
    if (query.rows() > 0) record = {query.Bytes(0, 0), query.Bytes(0, 1), query.Bytes(0, 2)};
    return record;
}

// Users with nothing stored in the three columns are left out, so a name missing from the map is
// no error.
std::optional<std::map<std::string, SignOnRecord, std::less<>>> PgStore::LoadSignOns()
{
    PgResult query = Read("load_sign_ons",
                          "SELECT name, sign_on, secret_current, secret_issued FROM users"
                          " WHERE sign_on<>'' OR secret_current<>'' OR secret_issued<>''");
    if (!query.ok()) return std::nullopt;
    std::map<std::string, SignOnRecord, std::less<>> records;
    for (int row = 0; row < query.rows(); ++row) {
        records[query.Bytes(row, 0)] = {query.Bytes(row, 1), query.Bytes(row, 2), query.Bytes(row, 3)};
    }
    return records;
}

bool PgStore::SaveSignOn(std::string_view name, const SignOnRecord& record)
{
    if (!BeginTurn()) return false;
    PgParams params;
    params.Bytes(name).Text(record.mechanism).Text(record.current).Text(record.issued);
    PgResult saved = Run("save_sign_on",
                         "UPDATE users SET sign_on=$2, secret_current=$3, secret_issued=$4 WHERE name=$1", params);
    if (!saved.ok()) return Fail(saved);
    // An UPDATE counts the rows it matched, even when the values stay the same, so zero can only
    // mean that the name is not there.
    if (saved.changed() == 0) return Fail(std::string("no such user"));
    return true;
}

// ---------------------------------------------------------------------------
// Groups

std::optional<std::vector<StoredGroup>> PgStore::LoadGroups()
{
    // GroupsOf needs this order by name; sorting by member as well keeps each list in a stable
    // order.
    const std::string sql = std::string(groupRows) + " ORDER BY g.name, m.member";
    PgResult query = Read("load_groups", sql.c_str());
    if (!query.ok()) return std::nullopt;
    return GroupsOf(query);
}

// As with LoadUser, false leaves group untouched, and true with an empty group means that there is
// none of that name. A group without members is still found.
bool PgStore::LoadGroup(std::string_view name, std::optional<StoredGroup>& group)
{
    PgParams params;
    params.Bytes(name);
    const std::string sql = std::string(groupRows) + " WHERE g.name=$1 ORDER BY m.member";
    PgResult query = Read("load_group", sql.c_str(), params);
    if (!query.ok()) return false;
    std::vector<StoredGroup> groups = GroupsOf(query);
    group.reset();
    if (groups.size() == 1) group = std::move(groups.front());
    return true;
}

// Here the latest call decides: configured is overwritten, not merged as AddUser does, and the
// members of an existing group stay.
bool PgStore::AddGroup(std::string_view name, bool configured)
{
    if (!BeginTurn()) return false;
    PgParams params;
    params.Bytes(name).Bool(configured);
    PgResult added = Run("add_group",
                         "INSERT INTO groups VALUES($1, $2) ON CONFLICT(name) DO UPDATE SET configured=excluded.configured",
                         params);
    if (!added.ok()) return Fail(added);
    NoteChange(DirectoryChange::Kind::Group, name);
    return true;
}

bool PgStore::RemoveGroup(std::string_view name)
{
    if (!BeginTurn()) return false;
    PgParams params;
    params.Bytes(name);
    // Members left behind would not show in LoadGroups, which starts from groups, but would return
    // with a later group of the same name. Both deletes belong to the same turn.
    PgResult members = Run("remove_members", "DELETE FROM group_members WHERE group_name=$1", params);
    if (!members.ok()) return Fail(members);
    PgResult group = Run("remove_group", "DELETE FROM groups WHERE name=$1", params);
    if (!group.ok()) return Fail(group);
    NoteChange(DirectoryChange::Kind::Group, name);
    return true;
}

// Repeating a call does no harm: adding a member twice or dropping one who is not there succeeds
// without changing a row. Both statements take the group as $1 and the member as $2, so they share
// the parameters.
bool PgStore::SetMember(std::string_view group, std::string_view member, bool isMember)
{
    if (!BeginTurn()) return false;
    PgParams params;
    params.Bytes(group).Bytes(member);
    PgResult changed =
        isMember ? Run("add_member", "INSERT INTO group_members VALUES($1, $2) ON CONFLICT DO NOTHING", params)
                 : Run("drop_member", "DELETE FROM group_members WHERE group_name=$1 AND member=$2", params);
    if (!changed.ok()) return Fail(changed);
    // The change is noted under the group, not the member, since LoadGroup reads a group with its
    // whole list.
    NoteChange(DirectoryChange::Kind::Group, group);
    return true;
}

}  // namespace memotak

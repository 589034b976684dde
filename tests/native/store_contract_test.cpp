// What every store promises the room, one table of cases run against each
// store: the SQLite file and a PostgreSQL database (a private cluster per
// test; those rows carry the ctest label "postgresql" and skip themselves
// where PostgreSQL is not installed).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "EventLog.h"
#include "PgCluster.h"
#include "PgStore.h"
#include "SqliteStore.h"

namespace {

using namespace memotak;

// The largest signed 32-bit value and the last id given before a store turns to the lowest free
// ones. The id case sets the counter to topId - 1, so two ids are left before the range is spent.
constexpr std::int32_t topId = 2147483647;

// One store on a medium that lasts beyond it, so that a new store object
// opened on the same location is the server after a restart.
class StoreBed {
public:
    // The test holds its bed through a pointer to this base class, so without a virtual destructor
    // the derived bed's cleanup would not run.
    virtual ~StoreBed() = default;
    // To be called before the first Open. On false the bed is unusable and error says why.
    virtual bool Prepare(std::string& error) = 0;
    // Gives a new store that is not yet open; the caller opens it on Location(). Calling it again
    // while an earlier store is open is allowed, which the case of the second store uses.
    virtual std::unique_ptr<MessageStore> Make() = 0;
    virtual std::string Location() const = 0;
    // SQL on the store's database while no store is open: the tests' way
    // to a state that would take too long to reach (the end of the id range).
    virtual bool Exec(const std::string& sql, std::string& error) = 0;
    // Makes the medium fail the writes to come, as a lost database server
    // or a full disk does; Mend undoes it.
    virtual void Break() = 0;
    // Has to be harmless without a Break before it, since the SQLite bed also calls it from its
    // destructor.
    virtual void Mend() = 0;
};

// Owns a private temporary directory with the database file in it. Removing the whole directory
// also takes any files SQLite keeps beside the database. A store must be closed before its bed
// goes, which the test body ensures by declaring the bed first.
class SqliteBed : public StoreBed {
public:
    SqliteBed()
    {
        // mkdtemp writes the chosen name over the six X's in place, so it needs a writable buffer
        // and not a constant. A constructor cannot return a failure, so dir_ stays empty then and
        // Prepare reports it.
        std::string pattern = (std::filesystem::temp_directory_path() / "memotak-contract-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    }
    ~SqliteBed() override
    {
        // The file size limit belongs to the process and not to the bed. A case that ended between
        // Break and Mend would otherwise leave the tests after it unable to write their files.
        Mend();
        // With an error code remove_all reports a file system error instead of throwing it; an
        // exception leaving a destructor would end the whole test run.
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    bool Prepare(std::string& error) override
    {
        if (dir_.empty()) error = "no temporary directory";
        return !dir_.empty();
    }
    std::unique_ptr<MessageStore> Make() override { return std::make_unique<SqliteStore>(); }
    std::string Location() const override { return dir_ + "/memotak.db"; }
    bool Exec(const std::string& sql, std::string& error) override
    {
        sqlite3* db = nullptr;
        char* message = nullptr;
        // The && skips sqlite3_exec when the open failed. message is still null in that case, and
        // the text is taken from the handle instead.
        const bool done = sqlite3_open(Location().c_str(), &db) == SQLITE_OK &&
                          sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
        // The text is copied into error before the two calls below, because message is freed by
        // the first and the text of sqlite3_errmsg belongs to the handle closed by the second.
        if (!done) error = message != nullptr ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        // SQLite normally hands out a handle even when the open fails, so it is closed on both
        // paths. Closing a null handle does nothing.
        sqlite3_close(db);
        return done;
    }
    // No write of this process passes the first bytes of a file: the
    // commit's pages cannot reach the log.
    void Break() override
    {
        // A write past the limit raises SIGXFSZ, which by default ends the process. Once the
        // signal is ignored the write fails with an error that the store can report. Mend leaves
        // the signal ignored.
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        // Lowers the soft limit to 512 bytes and keeps the hard one, because a process without
        // privileges may raise its soft limit back up to the hard limit but cannot raise a lowered
        // hard limit.
        const rlimit tiny{512, saved_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &tiny);
        broken_ = true;
    }
    void Mend() override
    {
        // saved_ is all zeros until Break has filled it, so restoring it without the broken_ check
        // would set the limit to 0 and stop the process from writing files.
        if (broken_) setrlimit(RLIMIT_FSIZE, &saved_);
        broken_ = false;
    }

private:
    std::string dir_;
    rlimit saved_{};
    bool broken_ = false;
};

// Runs a PostgreSQL cluster of its own for as long as the bed lives. Stores reach it through the
// cluster's URI, while Exec and Break go through the cluster's own Sql call and so need no open
// store.
class PostgresBed : public StoreBed {
public:
    bool Prepare(std::string& error) override
    {
        // Success is read from error being empty, so the caller must pass in an empty string; text
        // left over from an earlier call would count as a failure.
        if (!cluster_.Start()) error = cluster_.error();
        return error.empty();
    }
    std::unique_ptr<MessageStore> Make() override { return std::make_unique<PgStore>(events_); }
    std::string Location() const override { return cluster_.Uri(); }
    bool Exec(const std::string& sql, std::string& error) override
    {
        if (cluster_.Sql("memotak", sql)) return true;
        error = cluster_.error();
        return false;
    }
    // The store's connection ended by the server, as a restart of the
    // database server or a failover ends it.
    void Break() override
    {
        // Sessions are picked by application name, so this depends on the store connecting as
        // memotak-server. If the names differed, no session would end and the turn meant to fail
        // would commit. The statement runs in the postgres database and not in the store's own.
        cluster_.Sql("postgres", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                 " WHERE application_name='memotak-server'");
    }
    // Nothing to undo, as the server itself keeps running. The store object has to find its way to
    // a new connection, which the failed turn case checks by going on with the same object.
    void Mend() override {}

private:
    pg_cluster::PgCluster cluster_;
    EventLog events_{false, nullptr};
};

enum class Kind { Sqlite, Postgres };

// The case gets the owning pointer by reference, so it can close the store and put a new one in
// its place. The name becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores.
struct ContractCase {
    const char* name;
    std::function<void(StoreBed& bed, std::unique_ptr<MessageStore>& store)> run;
};

// Helpers the cases share.
StoredMessage Note(const std::string& sender, const std::string& text)
{
    // The id is a placeholder that AddMessage replaces with the one it gives. The stamp is fixed
    // so that a case can compare it after reading the message back.
    return {0, sender, "2027-01-02 03:04:05", text, 0};
}

// Stores one message and returns the id that AddMessage wrote into it. It does not commit, so the
// turn stays open and the message is not yet in the inbox. It uses EXPECT because ASSERT cannot be
// used in a function that returns a value.
std::int32_t Add(MessageStore& store, const std::string& to, const std::string& text, const std::string& from = "bob")
{
    StoredMessage message = Note(from, text);
    EXPECT_EQ(store.AddMessage(to, message), MessageStore::AddStatus::Stored) << store.lastError();
    return message.id;
}

std::vector<std::int32_t> InboxIds(MessageStore& store, const std::string& user, std::size_t limit = 100)
{
    std::vector<std::int32_t> ids;
    const auto inbox = store.Inbox(user, 0, limit);
    // A failed read and an empty inbox both give an empty list here, so the failure is recorded at
    // this point; otherwise a case that expects no ids would pass on a broken read.
    EXPECT_TRUE(inbox) << store.lastError();
    if (inbox) {
        for (const StoredMessage& message : *inbox) ids.push_back(message.id);
    }
    return ids;
}

// Records no failure of its own: a failed read gives an empty list, which then shows up in the
// caller's comparison with the texts it expects.
std::vector<std::string> InboxTexts(MessageStore& store, const std::string& user)
{
    std::vector<std::string> texts;
    if (const auto inbox = store.Inbox(user, 0, 100)) {
        for (const StoredMessage& message : *inbox) texts.push_back(message.text);
    }
    return texts;
}

void Reopen(StoreBed& bed, std::unique_ptr<MessageStore>& store)
{
    // The old store must be gone before the new one opens, since a location that is held by an
    // open store answers Locked. The ASSERT below leaves this helper and not the case, which is
    // why callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    store.reset();
    store = bed.Make();
    const MessageStore::OpenResult opened = store->Open(bed.Location());
    ASSERT_EQ(opened.status, MessageStore::OpenStatus::Ready) << opened.detail;
}

// Ends the turn, after which its messages can be read from the inbox. A failure is recorded and
// ends this helper, but the calling case runs on.
void Commit(MessageStore& store) { ASSERT_TRUE(store.CommitTurn()) << store.lastError(); }

// The result points into the given vector and is valid only while that vector lives unchanged.
// Names are compared by all their bytes, zero bytes included, and null means there is no such
// user.
const StoredUser* FindUser(const std::vector<StoredUser>& users, const std::string& name)
{
    for (const StoredUser& user : users) {
        if (user.name == name) return &user;
    }
    return nullptr;
}

// Each entry runs on a fresh bed with a newly opened store, so a case can count on ids starting at
// 1 and depends on no other case. The test parameters are pointers into this array, so it has to
// last for the whole run.
const ContractCase contractCases[] = {
    {"UsersKeepTheirMarksAndInboxCounts",
     [](StoreBed& bed, std::unique_ptr<MessageStore>& store) {
         ASSERT_TRUE(store->AddUser("alice", false, 100));
         ASSERT_TRUE(store->AddUser("guest", true, 200));
         ASSERT_TRUE(store->AddUser("newcomer", true, 300));
         // Named by the administrator later: no longer self-made, and used.
         ASSERT_TRUE(store->AddUser("newcomer", false, 400));
         // Moves lastSeen from 200 to 250. MarkUsed then sets the used mark while guest stays
         // self-made, so the two marks are seen to be separate.
         ASSERT_TRUE(store->TouchUser("guest", 250));
         ASSERT_TRUE(store->MarkUsed("guest"));
         Add(*store, "alice", "one");
         Add(*store, "alice", "two");
         // Names are the clients' bytes in their own code page, not UTF-8.
         ASSERT_TRUE(store->AddUser(std::string("J\xF6rg\0x", 6), true, 500));
         Commit(*store);
         ASSERT_NO_FATAL_FAILURE(Reopen(bed, store));
         const auto users = store->LoadUsers();
         ASSERT_TRUE(users) << store->lastError();
         ASSERT_EQ(users->size(), 4u);
         const StoredUser* alice = FindUser(*users, "alice");
         const StoredUser* guest = FindUser(*users, "guest");
         const StoredUser* newcomer = FindUser(*users, "newcomer");
         // The length 6 counts the zero byte and the x behind it. Without it the name would end
         // after four bytes and the lookup would miss the user.
         const StoredUser* jorg = FindUser(*users, std::string("J\xF6rg\0x", 6));
         ASSERT_TRUE(alice && guest && newcomer && jorg);
         EXPECT_FALSE(alice->selfMade);
         EXPECT_TRUE(alice->used);
         EXPECT_EQ(alice->lastSeen, 100);
         EXPECT_EQ(alice->inbox, 2u);
         EXPECT_TRUE(guest->selfMade);
         EXPECT_TRUE(guest->used);
         EXPECT_EQ(guest->lastSeen, 250);
         EXPECT_FALSE(newcomer->selfMade);
         // Nobody called MarkUsed for newcomer or sent it a message: being named with selfMade
         // false is enough to count as used.
         EXPECT_TRUE(newcomer->used);
         EXPECT_TRUE(jorg->selfMade);
         EXPECT_FALSE(jorg->used);
         const auto held = store->HeldBySender();
         ASSERT_TRUE(held);
         // Both texts have three bytes, so the sum is twice the figure for one of them. bob was
         // not added as a user here, which shows that the bytes are counted by the sender's name
         // alone.
         EXPECT_EQ(held->at("bob"), 2 * MessageStore::HeldBytes("one"));
     }},
    {"GroupsKeepTheirMembers",
     [](StoreBed& bed, std::unique_ptr<MessageStore>& store) {
         ASSERT_TRUE(store->AddGroup("@sales", true));
         ASSERT_TRUE(store->AddGroup("@it", false));
         ASSERT_TRUE(store->AddGroup("@gone", false));
         for (const char* member : {"mjones", "jsmith", "tkline"}) ASSERT_TRUE(store->SetMember("@sales", member, true));
         ASSERT_TRUE(store->SetMember("@sales", "jsmith", true));  // twice is once
         ASSERT_TRUE(store->SetMember("@sales", "tkline", false));
         ASSERT_TRUE(store->SetMember("@gone", "tkline", true));
         ASSERT_TRUE(store->RemoveGroup("@gone"));
         ASSERT_TRUE(store->AddGroup("@it", true));  // now named by the config file
         Commit(*store);
         ASSERT_NO_FATAL_FAILURE(Reopen(bed, store));
         const auto groups = store->LoadGroups();
         ASSERT_TRUE(groups) << store->lastError();
         ASSERT_EQ(groups->size(), 2u);
         // Groups come back sorted by name and not in the order they were added, and so do the
         // members below. Comparing by position relies on both.
         EXPECT_EQ((*groups)[0].name, "@it");
         EXPECT_TRUE((*groups)[0].configured);
         EXPECT_TRUE((*groups)[0].members.empty());
         EXPECT_EQ((*groups)[1].name, "@sales");
         EXPECT_EQ((*groups)[1].members, (std::vector<std::string>{"jsmith", "mjones"}));
     }},
    {"OneUserOrGroupIsReadAsTheWholeDirectoryHasIt",
     [](StoreBed&, std::unique_ptr<MessageStore>& store) {
         ASSERT_TRUE(store->AddUser("alice", false, 100));
         ASSERT_TRUE(store->AddUser("al", true, 200));  // a prefix is another name
         Add(*store, "alice", "one");
         ASSERT_TRUE(store->AddGroup("@sales", false));
         ASSERT_TRUE(store->SetMember("@sales", "alice", true));
         ASSERT_TRUE(store->SetMember("@sales", "al", true));
         Commit(*store);
         std::optional<StoredUser> user;
         ASSERT_TRUE(store->LoadUser("alice", user)) << store->lastError();
         ASSERT_TRUE(user);
         EXPECT_EQ(user->name, "alice");
         EXPECT_FALSE(user->selfMade);
         EXPECT_EQ(user->lastSeen, 100);
         EXPECT_EQ(user->inbox, 1u);
         ASSERT_TRUE(store->LoadUser("al", user));
         ASSERT_TRUE(user);
         EXPECT_TRUE(user->selfMade);
         EXPECT_EQ(user->inbox, 0u);
         // The return value tells whether the read worked, not whether the user exists. user still
         // holds al from the call before, so this also checks that a miss clears the caller's
         // value.
         ASSERT_TRUE(store->LoadUser("nobody", user));
         EXPECT_FALSE(user) << "no such user";
         const auto count = store->CountUsers();
         ASSERT_TRUE(count) << store->lastError();
         EXPECT_EQ(count->users, 2u);
         EXPECT_EQ(count->selfMade, 1u);
         std::optional<StoredGroup> group;
         ASSERT_TRUE(store->LoadGroup("@sales", group)) << store->lastError();
         ASSERT_TRUE(group);
         EXPECT_EQ(group->members, (std::vector<std::string>{"al", "alice"}));
         EXPECT_FALSE(group->configured);
         ASSERT_TRUE(store->RemoveGroup("@sales"));
         Commit(*store);
         ASSERT_TRUE(store->LoadGroup("@sales", group));
         EXPECT_FALSE(group) << "removed";
     }},
    {"MessagesReachNoOneBeforeTheirCommitAndDeletionsOnlyTheirOwnInbox",
     [](StoreBed&, std::unique_ptr<MessageStore>& store) {
         EXPECT_FALSE(store->InTurn());
         const std::int32_t first = Add(*store, "alice", "first");
         // The length 9 keeps the bytes behind the zero byte: three unprintable ones, a space and
         // the five letters.
         const std::int32_t second = Add(*store, "alice", std::string("\x01\xFF\0 bytes", 9));
         Add(*store, "carol", "for carol");
         EXPECT_TRUE(store->InTurn());
         // The inbox leaves out uncommitted messages even for the store that wrote them, so
         // nothing is delivered that a failed commit could still take back.
         EXPECT_EQ(InboxIds(*store, "alice"), std::vector<std::int32_t>{}) << "not yet durable";
         Commit(*store);
         EXPECT_FALSE(store->InTurn());
         EXPECT_EQ(InboxIds(*store, "alice"), (std::vector<std::int32_t>{first, second}));
         EXPECT_EQ(InboxTexts(*store, "alice")[1], std::string("\x01\xFF\0 bytes", 9));
         EXPECT_EQ(store->MarkDeleted("carol", first, 10), MessageStore::DeleteStatus::NotFound) << "not carol's";
         EXPECT_EQ(store->MarkDeleted("alice", first, 10), MessageStore::DeleteStatus::Deleted);
         // The first deletion is not committed yet, but the second attempt already sees it:
         // deletions count within their own turn, unlike messages read through the inbox.
         EXPECT_EQ(store->MarkDeleted("alice", first, 11), MessageStore::DeleteStatus::NotFound) << "deleted already";
         EXPECT_EQ(store->MarkDeleted("alice", 999, 11), MessageStore::DeleteStatus::NotFound);
         Commit(*store);
         EXPECT_EQ(InboxIds(*store, "alice"), std::vector<std::int32_t>{second});
         // Three messages were stored and one is marked deleted, which leaves alice's second and
         // carol's.
         EXPECT_EQ(store->StoredMessages(), 2);
         const auto inbox = store->Inbox("alice", 0, 10);
         ASSERT_TRUE(inbox && inbox->size() == 1);
         EXPECT_EQ((*inbox)[0].sender, "bob");
         EXPECT_EQ((*inbox)[0].stamp, "2027-01-02 03:04:05");
     }},
    {"InboxReplaysInStoringOrderInSlices",
     [](StoreBed&, std::unique_ptr<MessageStore>& store) {
         std::vector<std::int32_t> ids;
         for (int i = 0; i < 5; ++i) ids.push_back(Add(*store, "alice", "#" + std::to_string(i)));
         // Takes a place between alice's messages, so her order values need not be consecutive and
         // paging has to follow the values themselves.
         Add(*store, "carol", "between");
         ids.push_back(Add(*store, "alice", "#5"));
         Commit(*store);
         std::vector<std::int32_t> replayed;
         std::int64_t after = 0;
         for (;;) {
             // after is an exclusive lower bound and each slice goes on from the last order read.
             // The six messages come as 2, 2 and 2; only a short slice means the end, so a fourth,
             // empty one ends the loop.
             const auto slice = store->Inbox("alice", after, 2);
             ASSERT_TRUE(slice) << store->lastError();
             for (const StoredMessage& message : *slice) {
                 EXPECT_GT(message.order, after);
                 after = message.order;
                 replayed.push_back(message.id);
             }
             if (slice->size() < 2) break;
         }
         EXPECT_EQ(replayed, ids);
     }},
    {"IdsRiseByOneAndOnceTheRangeIsSpentTheLowestFreeOnesComeAgain",
     [](StoreBed& bed, std::unique_ptr<MessageStore>& store) {
         for (const char* text : {"one", "two", "three", "four"}) Add(*store, "alice", text);
         Commit(*store);
         EXPECT_EQ(InboxIds(*store, "alice"), (std::vector<std::int32_t>{1, 2, 3, 4}));
         EXPECT_EQ(store->MarkDeleted("alice", 2, 100), MessageStore::DeleteStatus::Deleted);
         EXPECT_EQ(store->MarkDeleted("alice", 4, 200), MessageStore::DeleteStatus::Deleted);
         Commit(*store);
         // 2 is purged; 4 was deleted later, so its id stays taken.
         MessageStore::Cursor cursor;
         // Message 2 was deleted at 100, within the bound of 150, and its row goes, which frees
         // its id. Message 4 was deleted at 200 and stays.
         const auto purged = store->Purge(150, 150, 100, cursor);
         ASSERT_TRUE(purged) << store->lastError();
         EXPECT_EQ(purged->messages, 1);
         Commit(*store);
         store.reset();
         std::string error;
         // The counter holds the next id to give, so this makes topId - 1 the next one. The store
         // was closed above because it must read the changed value when it opens.
         ASSERT_TRUE(bed.Exec("UPDATE counters SET value=2147483646 WHERE name='next_id'", error)) << error;
         ASSERT_NO_FATAL_FAILURE(Reopen(bed, store));
         EXPECT_FALSE(store->reusingIds());
         std::vector<std::int32_t> given;
         for (const char* text : {"last but one", "last", "after the top", "next"}) given.push_back(Add(*store, "alice", text));
         Commit(*store);
         // After topId the search starts from the bottom: 1 is in use, 2 was purged and is free, 3
         // is in use, 4 is deleted but still has its row, and 5 was not given before.
         EXPECT_EQ(given, (std::vector<std::int32_t>{topId - 1, topId, 2, 5}));
         EXPECT_TRUE(store->reusingIds());
         // After a restart: in the order of storing, and the next id is
         // again the lowest free one.
         ASSERT_NO_FATAL_FAILURE(Reopen(bed, store));
         EXPECT_EQ(InboxIds(*store, "alice"), (std::vector<std::int32_t>{1, 3, topId - 1, topId, 2, 5}));
         EXPECT_EQ(Add(*store, "alice", "after the restart"), 6);
         Commit(*store);
     }},
    {"PurgeWorksInSlicesAndNeverLooksAtAnEmptiedMessageTwice",
     [](StoreBed&, std::unique_ptr<MessageStore>& store) {
         std::vector<std::int32_t> ids;
         // Texts have 10 to 17 bytes, so each message adds a different amount to the sums below.
         // Even indexes come from carol and odd ones from bob.
         for (int i = 0; i < 8; ++i) ids.push_back(Add(*store, "alice", std::string(10 + i, 'x'), i % 2 ? "bob" : "carol"));
         Commit(*store);
         // Deleted at 100..107; 4 of them (100..103) are old enough to go,
         // the texts of the next 2 (104, 105) are dropped, 2 stay whole.
         for (int i = 0; i < 8; ++i) ASSERT_EQ(store->MarkDeleted("alice", ids[i], 100 + i), MessageStore::DeleteStatus::Deleted);
         Commit(*store);
         MessageStore::Cursor cursor;
         std::int64_t removed = 0, emptied = 0;
         BytesBySender freed;
         std::vector<std::size_t> looked;
         for (int slice = 0; slice < 10; ++slice) {
             // Messages deleted up to 103 lose their row, those up to 105 only their text, and at
             // most 4 are looked at per call. The cursor carries the position from one slice to
             // the next, and each slice is committed as a turn of its own.
             const auto purged = store->Purge(103, 105, 4, cursor);
             ASSERT_TRUE(purged) << store->lastError();
             Commit(*store);
             removed += purged->messages;
             emptied += purged->emptied;
             for (const auto& [sender, bytes] : purged->freed) freed[sender] += bytes;
             looked.push_back(purged->looked);
             if (purged->looked < 4) break;
         }
         EXPECT_EQ(removed, 4);
         EXPECT_EQ(emptied, 2);
         // The first slice takes 100 to 103, the second finds 104 and 105 and falls short of 4,
         // which ends the sweep. The two younger messages are not counted as looked at.
         EXPECT_EQ(looked, (std::vector<std::size_t>{4, 2}));
         // carol sent 0, 2, 4 (10, 12, 14 bytes), bob 1, 3, 5 (11, 13, 15).
         const std::uint64_t row = MessageStore::HeldBytes("");
         // A removed message frees its text and the fixed amount for its row, an emptied one its
         // text alone. Hence carol's last 14 bytes, from the message deleted at 104, come without
         // a row.
         EXPECT_EQ(freed["carol"], 10 + row + 12 + row + 14);
         EXPECT_EQ(freed["bob"], 11 + row + 13 + row + 15);
         // A second sweep has nothing more to do; the ids of the emptied
         // ones stay taken until they are old enough.
         MessageStore::Cursor fresh;
         const auto again = store->Purge(103, 105, 100, fresh);
         ASSERT_TRUE(again);
         EXPECT_EQ(again->looked, 0u);
         Commit(*store);
         const auto held = store->HeldBySender();
         ASSERT_TRUE(held);
         // bob is left with message 5, emptied and costing just its row, and message 7 with its 17
         // bytes. The same holds for carol with messages 4 and 6.
         EXPECT_EQ(held->at("bob"), 0 + row + 17 + row);
         EXPECT_EQ(held->at("carol"), 0 + row + 16 + row);
     }},
    {"RemovingAUserEmptiesItsInboxInSlicesAndKeepsTheIdsTaken",
     [](StoreBed&, std::unique_ptr<MessageStore>& store) {
         ASSERT_TRUE(store->AddUser("leaver", true, 1));
         ASSERT_TRUE(store->AddGroup("@team", false));
         ASSERT_TRUE(store->SetMember("@team", "leaver", true));
         for (int i = 0; i < 5; ++i) Add(*store, "leaver", "text" + std::to_string(i));
         const std::int32_t kept = Add(*store, "stayer", "kept");
         Commit(*store);
         MessageStore::Cursor cursor;
         // Takes two of the five messages. Each text has 5 bytes, so 10 are freed; no row amount
         // is included, because the rows stay and keep their ids taken.
         const auto first = store->EmptyInbox("leaver", 50, 2, cursor);
         ASSERT_TRUE(first) << store->lastError();
         EXPECT_EQ(first->looked, 2u);
         EXPECT_EQ(first->messages, 2);
         EXPECT_EQ(first->emptied, 2);
         EXPECT_EQ(first->freed.at("bob"), 10u);
         Commit(*store);
         // Goes on from the same cursor, so the three messages left are counted once and free 15
         // bytes. The same call removes the user and its group memberships.
         const auto rest = store->RemoveUser("leaver", 50, cursor);
         ASSERT_TRUE(rest) << store->lastError();
         EXPECT_EQ(rest->messages, 3);
         EXPECT_EQ(rest->freed.at("bob"), 15u);
         Commit(*store);
         const auto users = store->LoadUsers();
         ASSERT_TRUE(users);
         EXPECT_EQ(FindUser(*users, "leaver"), nullptr);
         const auto groups = store->LoadGroups();
         ASSERT_TRUE(groups && groups->size() == 1);
         EXPECT_TRUE((*groups)[0].members.empty());
         EXPECT_EQ(InboxIds(*store, "leaver"), std::vector<std::int32_t>{});
         // Their ids stay taken until the purge: the next one is new.
         EXPECT_EQ(Add(*store, "stayer", "next"), kept + 1);
         Commit(*store);
     }},
    {"BatchKeepsOrTakesBackItsWrites",
     [](StoreBed&, std::unique_ptr<MessageStore>& store) {
         const std::int32_t before = Add(*store, "alice", "before");
         ASSERT_TRUE(store->BeginBatch()) << store->lastError();
         const std::int32_t takenBack = Add(*store, "alice", "taken back");
         Add(*store, "carol", "taken back too");
         // The argument says whether to keep the batch, and the result whether ending it worked.
         // Taking it back leaves the turn open, with the message stored before the batch still in
         // it.
         ASSERT_TRUE(store->EndBatch(false)) << store->lastError();
         ASSERT_TRUE(store->BeginBatch());
         const std::int32_t kept = Add(*store, "carol", "kept");
         ASSERT_TRUE(store->EndBatch(true)) << store->lastError();
         EXPECT_EQ(kept, takenBack) << "the ids of a batch taken back are given again";
         EXPECT_FALSE(store->TurnLost());
         Commit(*store);
         EXPECT_EQ(InboxTexts(*store, "alice"), std::vector<std::string>{"before"});
         EXPECT_EQ(InboxTexts(*store, "carol"), std::vector<std::string>{"kept"});
         EXPECT_EQ(Add(*store, "alice", "after"), kept + 1);
         EXPECT_EQ(before + 1, takenBack);
         Commit(*store);
     }},
    {"AFailedTurnLosesEverythingSinceTheLastCommitAndALaterTurnWorks",
     [](StoreBed& bed, std::unique_ptr<MessageStore>& store) {
         ASSERT_TRUE(store->AddUser("alice", false, 1));
         const std::int32_t durable = Add(*store, "alice", "durable");
         Commit(*store);
         ASSERT_TRUE(store->AddUser("ghost", true, 2));
         Add(*store, "alice", "lost one");
         Add(*store, "alice", "lost two");
         // Part of the turn that is going to fail: the durable message must be back in the inbox
         // afterwards, so deletions are undone as well as additions.
         EXPECT_EQ(store->MarkDeleted("alice", durable, 3), MessageStore::DeleteStatus::Deleted);
         bed.Break();
         // Whichever call meets the failure, the turn ends failed and says why.
         StoredMessage late = Note("bob", "lost three");
         store->AddMessage("alice", late);
         const bool committed = store->CommitTurn();
         // The checks wait until the medium is mended, because the SQLite bed's limit covers every
         // file the process writes, a redirected test log among them.
         bed.Mend();
         EXPECT_FALSE(committed);
         EXPECT_FALSE(store->lastError().empty());
         // A failed commit also closes the turn. Both marks have to be clear, so that the next
         // write starts a new turn instead of joining the lost one.
         EXPECT_FALSE(store->InTurn());
         EXPECT_FALSE(store->TurnLost());
         // A later turn works, with the ids of the lost turn given again.
         const std::int32_t next = Add(*store, "alice", "next");
         Commit(*store);
         EXPECT_EQ(next, durable + 1);
         EXPECT_EQ(InboxTexts(*store, "alice"), (std::vector<std::string>{"durable", "next"}));
         // The texts are checked on the running store and again after a reopen, so what it serves
         // and what the medium holds are shown to agree.
         ASSERT_NO_FATAL_FAILURE(Reopen(bed, store));
         EXPECT_EQ(InboxTexts(*store, "alice"), (std::vector<std::string>{"durable", "next"}));
         const auto users = store->LoadUsers();
         ASSERT_TRUE(users);
         EXPECT_EQ(users->size(), 1u) << "the user made in the lost turn is gone";
     }},
    {"AReopenedStoreHasEverythingCommittedAndGoesOnFromIt",
     [](StoreBed& bed, std::unique_ptr<MessageStore>& store) {
         ASSERT_TRUE(store->AddUser("alice", false, 1));
         ASSERT_TRUE(store->AddGroup("@all", false));
         ASSERT_TRUE(store->SetMember("@all", "alice", true));
         for (int i = 0; i < 3; ++i) Add(*store, "alice", "#" + std::to_string(i));
         Commit(*store);
         EXPECT_EQ(store->MarkDeleted("alice", 2, 10), MessageStore::DeleteStatus::Deleted);
         Commit(*store);
         const std::uint64_t commits = store->commits();
         EXPECT_GE(commits, 2u);
         ASSERT_NO_FATAL_FAILURE(Reopen(bed, store));
         // Ids 1 to 3 were given before, so the counter is taken up from the medium. The deleted
         // message 2 does not bring its id back.
         EXPECT_EQ(store->nextId(), 4);
         EXPECT_EQ(InboxIds(*store, "alice"), (std::vector<std::int32_t>{1, 3}));
         EXPECT_EQ(store->StoredMessages(), 2);
         EXPECT_GT(store->FileBytes(), 0u);
         const auto groups = store->LoadGroups();
         ASSERT_TRUE(groups && groups->size() == 1);
         EXPECT_EQ((*groups)[0].members, std::vector<std::string>{"alice"});
         // The order goes on above everything stored before.
         StoredMessage message = Note("bob", "later");
         ASSERT_EQ(store->AddMessage("alice", message), MessageStore::AddStatus::Stored);
         Commit(*store);
         const auto inbox = store->Inbox("alice", 0, 10);
         ASSERT_TRUE(inbox && inbox->size() == 3);
         EXPECT_EQ((*inbox)[2].id, 4);
         EXPECT_GT((*inbox)[2].order, (*inbox)[1].order);
     }},
    {"ASignOnIsKeptWithItsUserReadInTheTurnAndReleased",
     [](StoreBed& bed, std::unique_ptr<MessageStore>& store) {
         ASSERT_TRUE(store->AddUser("alice", true, 1));
         ASSERT_TRUE(store->AddUser("bob", false, 1));
         ASSERT_TRUE(store->AddUser("carol", false, 1));
         Commit(*store);
         // A user from before sign-on, and one the store does not hold, read empty.
         const auto before = store->LoadSignOn("alice");
         ASSERT_TRUE(before) << store->lastError();
         EXPECT_TRUE(before->mechanism.empty() && before->current.empty() && before->issued.empty());
         const auto nobody = store->LoadSignOn("nobody");
         ASSERT_TRUE(nobody) << store->lastError();
         EXPECT_TRUE(nobody->issued.empty());
         const std::string h1(64, '1'), h2(64, '2');
         ASSERT_TRUE(store->SaveSignOn("alice", {"first-use", h1, h2})) << store->lastError();
         ASSERT_TRUE(store->SaveSignOn("bob", {"kerberos", "", ""})) << store->lastError();
         // Within the turn, before its commit, the next sign-on reads what it wrote.
         const auto inTurn = store->LoadSignOn("alice");
         ASSERT_TRUE(inTurn);
         EXPECT_EQ(inTurn->issued, h2);
         // The refusal must not spoil the turn: the commit that follows still has to keep the
         // bindings of alice and bob.
         EXPECT_FALSE(store->SaveSignOn("nobody", {"first-use", "", h1})) << "a binding needs its user";
         EXPECT_FALSE(store->lastError().empty());
         Commit(*store);
         ASSERT_NO_FATAL_FAILURE(Reopen(bed, store));
         const auto alice = store->LoadSignOn("alice");
         ASSERT_TRUE(alice);
         EXPECT_EQ(alice->mechanism, "first-use");
         EXPECT_EQ(alice->current, h1);
         EXPECT_EQ(alice->issued, h2);
         const auto all = store->LoadSignOns();
         ASSERT_TRUE(all) << store->lastError();
         EXPECT_EQ(all->size(), 2u) << "carol never signed on";
         ASSERT_TRUE(all->contains("bob"));
         EXPECT_EQ(all->at("bob").mechanism, "kerberos");
         // Released: the name is bound by its next sign-on.
         ASSERT_TRUE(store->SaveSignOn("alice", {}));
         Commit(*store);
         const auto released = store->LoadSignOn("alice");
         ASSERT_TRUE(released);
         EXPECT_TRUE(released->mechanism.empty() && released->current.empty() && released->issued.empty());
         // A released name is missing from the full list, rather than listed with empty fields as
         // a single read shows it.
         EXPECT_FALSE(store->LoadSignOns()->contains("alice"));
         // A removed user's binding goes with it: a new user of the name binds afresh.
         ASSERT_TRUE(store->RemoveUser("bob", 5, {}));
         ASSERT_TRUE(store->AddUser("bob", true, 6));
         Commit(*store);
         EXPECT_TRUE(store->LoadSignOn("bob")->mechanism.empty());
     }},
    {"ASecondStoreOnTheSameDatabaseIsRefused",
     [](StoreBed& bed, std::unique_ptr<MessageStore>& store) {
         // Made while the first store is still open on the same location. The refusal has a status
         // of its own, Locked, and the writes below show that the attempt did not cost the first
         // store its hold.
         std::unique_ptr<MessageStore> second = bed.Make();
         const MessageStore::OpenResult opened = second->Open(bed.Location());
         EXPECT_EQ(opened.status, MessageStore::OpenStatus::Locked) << opened.detail;
         // The first goes on.
         Add(*store, "alice", "still mine");
         Commit(*store);
     }},
};

class StoreContract : public testing::TestWithParam<std::tuple<Kind, const ContractCase*>> {};

TEST_P(StoreContract, Holds)
{
    const auto [kind, contract] = GetParam();
    // Asked before the bed is made, so no cluster is started where PostgreSQL is not installed.
    if (kind == Kind::Postgres) MEMOTAK_NEED_POSTGRES();
    // Declared before the store and therefore destroyed after it: the store closes first, then the
    // directory or cluster under it goes. This also holds when an ASSERT ends the test early.
    std::unique_ptr<StoreBed> bed;
    if (kind == Kind::Sqlite) {
        bed = std::make_unique<SqliteBed>();
    } else {
        bed = std::make_unique<PostgresBed>();
    }
    std::string error;
    ASSERT_TRUE(bed->Prepare(error)) << error;
    std::unique_ptr<MessageStore> store = bed->Make();
    const MessageStore::OpenResult opened = store->Open(bed->Location());
    ASSERT_EQ(opened.status, MessageStore::OpenStatus::Ready) << opened.detail;
    contract->run(*bed, store);
}

std::vector<const ContractCase*> AllCases()
{
    std::vector<const ContractCase*> cases;
    // The loop variable must be a reference. With a copy, the stored pointers would point to an
    // object that is gone after each round.
    for (const ContractCase& contract : contractCases) cases.push_back(&contract);
    return cases;
}

std::string CaseName(const testing::TestParamInfo<StoreContract::ParamType>& info)
{
    // The name leaves out the kind of store, because the prefix of each suite below tells them
    // apart, as in Sqlite/StoreContract.Holds/GroupsKeepTheirMembers.
    return std::get<1>(info.param)->name;
}

// Combine pairs the one kind with every entry of the table, so a new case is run against both
// stores without a change here. Separate suites let a test filter pick one store by its prefix.
INSTANTIATE_TEST_SUITE_P(Sqlite, StoreContract, testing::Combine(testing::Values(Kind::Sqlite), testing::ValuesIn(AllCases())),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Postgres, StoreContract,
                         testing::Combine(testing::Values(Kind::Postgres), testing::ValuesIn(AllCases())), CaseName);

}  // namespace

// The durable store through the real binary: start-up refusals, a kill -9
// in the middle of a burst, a full disk, and the end of the id range.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "ServerHarness.h"

namespace {

using namespace server_harness;

// Opens the file, creating it when it does not exist, and runs every statement in the string until
// one fails. A fatal failure to open returns from this helper only, so the calling test goes on.
void ExecSql(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // SQLite allocates the error text only on failure. It is printed before it is freed, and
    // freeing a null pointer does nothing.
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

class StoreTest : public ServerFixture {};

TEST_F(StoreTest, StartRefusesADatabaseItCannotUse)
{
    // A fatal failure inside StartServer would only leave that function; the wrapper makes it end
    // this test too. The first case below needs this server to be still running.
    ASSERT_NO_FATAL_FAILURE(StartServer());  // holds memotak.db from now on
    {
        // The inner scope closes the stream, so the bytes are in the file before a server opens
        // it.
        std::ofstream garbage(dir_.File("garbage.db"));
        garbage << "this is no database, and it is long enough to have a header of sorts";
    }
    ExecSql(dir_.File("foreign.db"), "CREATE TABLE accounts(id INTEGER PRIMARY KEY)");
    // The application id is the one the migration test below gives its database, so only the
    // version is wrong here: the migrations end at 4, and 5 is one past them.
    ExecSql(dir_.File("future.db"), "PRAGMA application_id=1298492783; PRAGMA user_version=5; CREATE TABLE t(a)");
    fs::create_directory(dir_.File("a-directory"));
    // The temporary stream is closed at the end of the statement. marked.db itself is never
    // created, so the mark beside it is the only thing there to object to.
    std::ofstream(dir_.File("marked.db-ids")) << "reserved 7\n";  // not the server's own id mark
    // Code 4 means another server holds the file, 5 that its content is not usable by this server,
    // 3 that the path or what lies beside it cannot be used. Cases that share a code are told
    // apart by their text.
    const struct {
        std::string database;
        int exitCode;
        const char* says;
    } cases[] = {
        {dir_.File("memotak.db"), 4, "in use by another server"},
        {dir_.File("garbage.db"), 5, "not an SQLite database"},
        {dir_.File("foreign.db"), 5, "another program"},
        {dir_.File("future.db"), 5, "of version 5, which this server does not know"},
        {dir_.File("no-such-dir/memotak.db"), 3, "cannot use database"},
        {dir_.File("a-directory"), 3, "cannot use database"},
        {dir_.File("marked.db"), 3, "is not one this server wrote"},
    };
    for (const auto& c : cases) {
        // Port 0 lets the system choose a free port, so a refusal cannot come from a clash with
        // the running server's port.
        const CliResult result = RunCli({"serve", "--port", "0", "--database", c.database});
        EXPECT_EQ(result.exitCode, c.exitCode) << c.database << ": " << result.errors;
        EXPECT_NE(result.errors.find(c.says), std::string::npos) << result.errors;
    }
    // The foreign database is left as it was.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.File("foreign.db").c_str(), &db), SQLITE_OK);
    // sqlite3_open reads nothing yet, so these queries are the real test. The program's own table
    // must still answer, and the query for messages must fail, which shows that the refused start
    // added no such table.
    EXPECT_EQ(sqlite3_exec(db, "SELECT id FROM accounts", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_NE(sqlite3_exec(db, "SELECT id FROM messages", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

TEST_F(StoreTest, ReadOnlyDatabaseIsRefusedAtStart)
{
    // One start and one clean stop leave a valid database behind, so its mode is the only obstacle
    // to the second start.
    ASSERT_NO_FATAL_FAILURE(StartServer({"--user", "alice"}));
    ASSERT_EQ(server_.Stop(), 0);
    chmod(dir_.File("memotak.db").c_str(), 0444);
    // The directory is closed to writing as well, because SQLite creates its log and journal files
    // next to the database.
    chmod(dir_.File("").c_str(), 0555);
    // Root writes whatever the mode says: the server runs as nobody then.
    const auto asNobody = [] {
        // The group goes first: once the process has given up user 0 it may no longer change its
        // group.
        if (geteuid() == 0 && setgid(65534) == 0) (void)setuid(65534);
    };
    const CliResult result = RunCli({"serve", "--port", "0", "--database", dir_.File("memotak.db")}, asNobody);
    // The directory is made writable again before the checks, so that whatever they find, its
    // files can still be removed.
    chmod(dir_.File("").c_str(), 0755);
    EXPECT_EQ(result.exitCode, 3) << result.errors;
    EXPECT_NE(result.errors.find("read"), std::string::npos) << result.errors;
}

TEST_F(StoreTest, DamagedDatabaseIsRefusedAtStartWithItsOwnExitCode)
{
    // The flood limits are off, because 300 messages sent without a pause would otherwise be
    // refused and the file would stay too small.
    ASSERT_NO_FATAL_FAILURE(StartServer(WithoutFloodLimits({"--user", "alice"})));
    {
        Client bob(server_.port());
        bob.Connect("bob");
        for (int i = 0; i < 300; ++i) bob.Message("alice", std::string(1000, 'a' + i % 26));
        // An empty Sync means that bob got no error frame, so none of the 300 messages was
        // refused.
        EXPECT_TRUE(bob.Sync().empty());
    }
    ASSERT_EQ(server_.Stop(), 0);
    // 4 KiB of garbage in the middle of the file, as a failing disk leaves it.
    const std::string path = dir_.File("memotak.db");
    const auto size = fs::file_size(path);
    // Measured after the clean stop, this makes sure that the messages are in the main file.
    // Damage to a nearly empty file would prove little.
    ASSERT_GT(size, 100u * 4096);
    {
        // Opening for both reading and writing keeps the content; opening for writing alone would
        // empty the file first.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        // The integer division rounds down to the start of a page, so exactly one page is
        // overwritten. With 500000 bytes, half is 250000, which is page 61, and the write starts
        // at 249856.
        file.seekp(static_cast<std::streamoff>(size / 2 / 4096 * 4096));
        std::string garbage(4096, '\0');
        // The bytes follow from the index alone, beginning 13, 151, so each run does the same
        // damage and a failure can be repeated.
        for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919 + 13) % 251);
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    const CliResult result = RunCli({"serve", "--port", "0", "--database", path});
    // Damage has a code of its own, apart from the 5 for a file that was never a database of this
    // server.
    EXPECT_EQ(result.exitCode, 6) << result.errors;
    for (const char* says : {"is damaged", "not served", "Restore it from a backup"}) {
        EXPECT_NE(result.errors.find(says), std::string::npos) << says << " in " << result.errors;
    }
}

TEST_F(StoreTest, InboxThatCannotBeReadIsToldToItsReader)
{
    // Far more than the page cache holds, so that a replay reads the file.
    constexpr int count = 2500;
    // Both starts use the same options. The inbox limit has to be above the 2500 messages, and the
    // request rate must not slow or refuse the burst.
    const std::vector<std::string> options = WithoutFloodLimits({"--user", "alice", "--max-inbox", "100000",
                                                                 "--requests-per-second", "0"});
    ASSERT_NO_FATAL_FAILURE(StartServer(options));
    {
        Client bob(server_.port());
        bob.Connect("bob");
        for (int i = 0; i < count; ++i) bob.Message("alice", std::string(3900, 'a' + i % 26));
        EXPECT_TRUE(bob.Sync().empty());
    }
    // The restart gives alice a server process that has not just handled these messages, so the
    // replay cannot come from what the old one held in memory.
    ASSERT_EQ(server_.Stop(), 0);
    ASSERT_NO_FATAL_FAILURE(StartServer(options));
    // Damage that comes while it serves, after the check at its start.
    const std::string path = dir_.File("memotak.db");
    {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        // Sixteen whole pages, 65536 bytes, are overwritten from a page start near a quarter of
        // the file. The server has the database open meanwhile and gets no notice of it.
        file.seekp(static_cast<std::streamoff>(fs::file_size(path) / 4 / 4096 * 4096));
        const std::string garbage(16 * 4096, '\x5A');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    Client alice(server_.port());
    alice.Connect("alice");
    int messages = 0;
    std::string error;
    // The replay starts with the connection and its length is not known, so frames are taken one
    // at a time. The loop ends at the error frame, or when no frame comes in time; then the error
    // stays empty and the check below fails.
    while (const auto frame = alice.NextFrame()) {
        const wire::ServerFrame parsed = wire::ParseServerFrame(*frame);
        if (parsed.kind == wire::ServerFrame::Kind::Error) {
            error = parsed.errorText;
            break;
        }
        ++messages;
    }
    EXPECT_EQ(error, "Messages not sent: the server cannot read them") << messages << " messages came";
    // The replay has to break off: all 2500 messages arriving would mean that the damage was never
    // met.
    EXPECT_LT(messages, count);
    EXPECT_TRUE(EventLogged("cannot read the inbox of 'alice'"));
    // One unreadable inbox does not bring the server down; it still stops with code 0.
    EXPECT_EQ(server_.Stop(), 0);
}

// The database is written by hand with user_version 1, two users, a live message 39, a deleted
// message 40 and a next_id of 41. The server has to upgrade it in place at start and carry all of
// that over.
TEST_F(StoreTest, VersionOneDatabaseIsMigratedAndServed)
{
    // A database as the first version of this server left it.
    ExecSql(dir_.File("memotak.db"), R"sql(
        PRAGMA application_id=1298492783; PRAGMA user_version=1;
        CREATE TABLE users(name BLOB PRIMARY KEY, self_made INTEGER NOT NULL, last_seen INTEGER NOT NULL) WITHOUT ROWID;
        CREATE TABLE messages(id INTEGER PRIMARY KEY, recipient BLOB NOT NULL, sender BLOB NOT NULL,
            stamp TEXT NOT NULL, body BLOB NOT NULL, deleted_at INTEGER);
        CREATE INDEX messages_inbox ON messages(recipient, id) WHERE deleted_at IS NULL;
        CREATE TABLE counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
        INSERT INTO counters VALUES('next_id', 41);
        INSERT INTO users VALUES(CAST('alice' AS BLOB), 0, 0), (CAST('bob' AS BLOB), 1, strftime('%s', 'now'));
        INSERT INTO messages VALUES(39, CAST('alice' AS BLOB), CAST('bob' AS BLOB), '2026-01-02 03:04:05',
            CAST('kept' AS BLOB), NULL);
        INSERT INTO messages VALUES(40, CAST('alice' AS BLOB), CAST('bob' AS BLOB), '2026-01-02 03:04:06',
            CAST('deleted' AS BLOB), 1767323046);
    )sql");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Client alice(server_.port());
    alice.Connect("alice");
    const auto kept = Messages(alice.Sync());
    // Message 40 is still in the table, but its deleted_at is set, so only 39 is sent.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].id, 39);
    EXPECT_EQ(kept[0].text, "kept");
    // A leading 1 marks who is connected. bob is listed with 0 although he has not connected to
    // this server, so his name came from the old users table.
    EXPECT_EQ(alice.userList(), "1    @everyone\n1    alice\n0    bob");
    Client bob(server_.port());
    bob.Connect("bob");
    bob.Message("alice", "new");
    const auto next = alice.NextFrame();
    ASSERT_TRUE(next);
    // The new id goes on from the stored counter: 41, one above the deleted message 40, whose id
    // is not used again.
    EXPECT_EQ(wire::ParseServerFrame(*next).messageId, 41);
    ASSERT_EQ(server_.Stop(), 0);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.File("memotak.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    // The migrations table holds a row for each step taken, so a database that began at version 1
    // shows 2, 3 and 4.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT group_concat(version) FROM migrations", -1, &query, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)), "2,3,4") << "the steps it took";
    // The text pointer above is valid only until the statement is finalized, and sqlite3_close
    // refuses to close while a statement is open, so the order is compare, finalize, close.
    sqlite3_finalize(query);
    sqlite3_close(db);
}

TEST_F(StoreTest, MessageAndDeleteLoopLeavesTheDatabaseBounded)
{
    // One client, the defaults, a message to itself and its deletion as fast
    // as the connection's own request rate lets it.
    ASSERT_NO_FATAL_FAILURE(StartServer());
    EXPECT_TRUE(EventLogged("free on its disk, capped at"));
    Client loop(server_.port());
    loop.Connect("mallory");
    loop.Sync();
    // Taken after the Sync, so that what the connection itself stores is handled before the
    // measurement.
    const auto before = fs::file_size(dir_.File("memotak.db"));
    const std::string text(3900, 'm');
    std::optional<std::string> refusal;
    int stored = 0;
    // 150 is well above what the limit lets through, so the loop is meant to end by the refusal
    // and not by its count.
    for (int i = 0; i < 150 && !refusal; ++i) {
        loop.Message("mallory", text);
        // Sender and recipient are the same connection, so the next frame is either the message
        // with its new id or the error that refuses it.
        const auto frame = loop.NextFrame();
        ASSERT_TRUE(frame);
        const wire::ServerFrame parsed = wire::ParseServerFrame(*frame);
        if (parsed.kind == wire::ServerFrame::Kind::Error) {
            refusal = std::string(parsed.errorText);
        } else {
            loop.Delete(parsed.messageId);
            ++stored;
        }
    }
    ASSERT_TRUE(refusal) << "all 150 stored";
    EXPECT_EQ(*refusal, "Message not stored: too many messages, wait a minute");
    // A minute's worth at once, and one a second after that.
    EXPECT_GE(stored, 60);
    // Sixty pass at once; the other ten leave room for a run of about ten seconds at one more each
    // second.
    EXPECT_LE(stored, 70);
    loop.Sync();
    ASSERT_EQ(server_.Stop(), 0);
    // The bound is two pages for each of at most 70 messages, 573440 bytes. Each text nearly fills
    // a page, so deleted messages are allowed to take up space, but not to multiply it.
    EXPECT_LT(fs::file_size(dir_.File("memotak.db")) - before, 70u * 2 * 4096) << "what they hold, no more";
}

// Receivers take what arrives; whatever they have seen, the store must have.
struct Seen {
    std::map<std::int32_t, std::string> byId;
    // Stays true once set, over all later calls of Take.
    bool twice = false;
    void Take(const std::vector<std::string>& frames)
    {
        for (const Delivered& message : Messages(frames)) {
            // emplace does not replace an entry. If id 7 comes a second time, the first text stays
            // and the failed insertion sets the flag.
            twice |= !byId.emplace(message.id, message.text).second;
        }
    }
};

std::vector<std::string> Drain(Client& client, std::chrono::milliseconds patience)
{
    // The patience is the longest silence between two frames, not a total: each frame starts the
    // wait anew. It sends no request, so it also works on a connection whose server has been
    // killed.
    std::vector<std::string> frames;
    while (auto frame = client.NextFrame(patience)) frames.push_back(*frame);
    return frames;
}

// A client that sends a burst and then asks for the user list may take the
// list as word that the burst was handled: nothing it sent before may be
// lost once the list is there, not even to a kill at that very moment.
TEST_F(StoreTest, AnAnswerLeavesOnlyOnceEverythingSentBeforeItIsDurable)
{
    constexpr int burst = 1000;
    // Where the kill falls differs from run to run, so it is tried several times on the same
    // database.
    constexpr int rounds = 4;
    const std::vector<std::string> unlimited =
        WithoutFloodLimits({"--requests-per-second", "0", "--max-inbox", "100000"});
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round has a recipient of its own, so the inbox read at its end holds that round's
        // burst and nothing of earlier rounds.
        const std::string recipient = "r" + std::to_string(round);
        ASSERT_NO_FATAL_FAILURE(StartServer(unlimited));
        {
            Client made(server_.port());
            // Nobody was added with --user, so the recipient connects once to become known, and is
            // gone again before the burst.
            made.Connect(recipient);
            made.Sync();
        }
        Client sender(server_.port());
        sender.Connect("s");
        sender.Sync();
        // The messages and the question in one write.
        std::string bytes;
        for (int i = 0; i < burst; ++i) {
            // Each text carries its number, so the set of texts below counts distinct messages and
            // a repeated one cannot stand in for a lost one.
            bytes += wire::BuildRequest(wire::RequestKind::Message, "s", "TESTPC", recipient, "#" + std::to_string(i));
        }
        bytes += wire::BuildRequest(wire::RequestKind::UserList, "s", "TESTPC");
        sender.Send(bytes);
        bool answered = false;
        while (const auto frame = sender.NextFrame()) {
            if (wire::ParseServerFrame(*frame).kind == wire::ServerFrame::Kind::UserList) {
                answered = true;
                break;
            }
        }
        // The kill comes before the assertion and before anything else that takes time, since any
        // delay would give the server a chance to write what it should have written already.
        server_.Kill();  // the moment the answer is there
        ASSERT_TRUE(answered) << "no user list";

        ASSERT_NO_FATAL_FAILURE(StartServer(unlimited));
        Client reader(server_.port());
        reader.Connect(recipient);
        std::set<std::string> texts;
        // Ends when all 1000 texts are there, or at the first wait that brings no frame; the count
        // below then shows how many are missing.
        while (texts.size() < burst) {
            const auto frame = reader.NextFrame();
            if (!frame) break;
            texts.insert(std::string(wire::ParseServerFrame(*frame).text));
        }
        EXPECT_EQ(texts.size(), std::size_t{burst}) << "messages lost to the kill";
        server_.Kill();
    }
}

TEST_F(StoreTest, KillDuringABurstLosesNothingThatWasSeen)
{
    constexpr int receiverCount = 4;
    constexpr int senderCount = 16;
    // Far more than get through before the kill; the burst stops with it.
    constexpr int perSender = 2000;
    // A small part of the 32000 messages that 16 senders with 2000 each would send.
    constexpr std::size_t seenBeforeKill = 1000;
    const std::vector<std::string> unlimited =
        WithoutFloodLimits({"--requests-per-second", "0", "--max-inbox", "100000"});
    ASSERT_NO_FATAL_FAILURE(StartServer(unlimited));
    std::vector<std::unique_ptr<Client>> receivers;
    for (int r = 0; r < receiverCount; ++r) {
        receivers.push_back(std::make_unique<Client>(server_.port()));
        receivers.back()->Connect("r" + std::to_string(r));
        receivers.back()->Sync();
    }
    std::vector<std::unique_ptr<Client>> senders;
    for (int s = 0; s < senderCount; ++s) {
        senders.push_back(std::make_unique<Client>(server_.port()));
        senders.back()->Connect("s" + std::to_string(s));
        senders.back()->Sync();
    }
    // Shared by both threads: the main thread sets it after the kill, and the burst looks at it
    // before each pass over the senders.
    std::atomic<bool> stop{false};
    std::thread burst([&] {
        for (int i = 0; i < perSender && !stop; ++i) {
            for (int s = 0; s < senderCount; ++s) {
                // Each pass spreads the 16 senders evenly, four to a receiver, and each sender
                // moves on by one receiver per pass: s0 writes to r0, r1, r2, r3 and then r0
                // again.
                senders[s]->Message("r" + std::to_string((i + s) % receiverCount),
                                    "s" + std::to_string(s) + " #" + std::to_string(i));
            }
            // Paced, so that the burst lasts seconds and the kill falls inside it.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    std::vector<Seen> seen(receiverCount);
    // Killed once a good part of the burst has been delivered, long before its end.
    std::size_t total = 0;
    // If the server stalls, the loop ends here instead of hanging, and the checks after the join
    // decide.
    const auto deadline = Clock::now() + patienceMs;
    while (total < seenBeforeKill && Clock::now() < deadline) {
        for (int r = 0; r < receiverCount; ++r) {
            while (auto frame = receivers[r]->NextFrame(std::chrono::milliseconds(1))) seen[r].Take({*frame});
        }
        // Summed afresh on each pass from the distinct ids, so an id that came twice is not
        // counted twice.
        total = 0;
        for (const Seen& s : seen) total += s.byId.size();
    }
    server_.Kill();
    stop = true;
    // Joined before the next assertion: a fatal one returns from the test, and destroying a thread
    // that is still joinable ends the whole process.
    burst.join();
    // Frames that had reached the receivers' sockets before the kill count as seen too, so they
    // are collected before the comparison.
    for (int r = 0; r < receiverCount; ++r) seen[r].Take(Drain(*receivers[r], std::chrono::milliseconds(50)));
    ASSERT_GT(total, 0u);

    ASSERT_NO_FATAL_FAILURE(StartServer(unlimited));
    std::set<std::int32_t> allIds;
    std::size_t stored = 0;
    for (int r = 0; r < receiverCount; ++r) {
        EXPECT_FALSE(seen[r].twice) << "r" << r << " was sent an id twice";
        Client again(server_.port());
        again.Connect("r" + std::to_string(r));
        Seen inbox;
        inbox.Take(Drain(again, std::chrono::milliseconds(300)));
        EXPECT_FALSE(inbox.twice);
        // Checked in one direction only: whatever was seen must be stored with the same text. A
        // stored message that nobody had received yet is no error.
        for (const auto& [id, text] : seen[r].byId) {
            const auto found = inbox.byId.find(id);
            ASSERT_NE(found, inbox.byId.end()) << "r" << r << " saw id " << id << " that was lost";
            EXPECT_EQ(found->second, text);
        }
        // The set spans all receivers, so an id given to two different inboxes is found as well.
        for (const auto& [id, text] : inbox.byId) EXPECT_TRUE(allIds.insert(id).second) << "id " << id << " twice";
        stored += inbox.byId.size();
    }
    EXPECT_LT(stored, std::size_t{senderCount * perSender}) << "the kill came after the burst";
    // New ids start above every stored one.
    Client sender(server_.port());
    sender.Connect("s0");
    Client r0(server_.port());
    r0.Connect("r0");
    // r0's stored inbox is replayed on connecting; it has to be out of the way before the next
    // frame can be taken for the new message.
    Drain(r0, std::chrono::milliseconds(300));
    sender.Message("r0", "after the restart");
    for (const std::string& frame : sender.Sync()) ADD_FAILURE() << "to the sender: " << frame;
    const auto next = r0.NextFrame();
    ASSERT_TRUE(next);
    // The set is sorted, so its last element is the highest id stored before the restart.
    EXPECT_GT(wire::ParseServerFrame(*next).messageId, *allIds.rbegin());
    // A kill leaves a log that ends in the middle of a turn, not a damaged one.
    for (const std::string& line : FileLines(dir_.File("events"))) {
        EXPECT_EQ(line.find("stops short"), std::string::npos) << line;
    }
}

// What alice's screen holds: the ids of the notes she was sent.
std::set<std::int32_t> Shown(Client& alice, std::size_t count)
{
    std::set<std::int32_t> ids;
    // Counts distinct ids, and gives back fewer than asked for when no further frame comes, so
    // callers check the size.
    while (ids.size() < count) {
        const auto frame = alice.NextFrame();
        if (!frame) break;
        ids.insert(wire::ParseServerFrame(*frame).messageId);
    }
    return ids;
}

// The id of one more message from bob to alice, as alice gets it.
std::int32_t NextId(std::uint16_t port)
{
    Client alice(port);
    alice.Connect("alice");
    // Takes the replayed inbox off the connection first, so that the frame read at the end is the
    // new message.
    Drain(alice, std::chrono::milliseconds(300));
    Client bob(port);
    bob.Connect("bob");
    bob.Message("alice", "after the restart");
    for (const std::string& frame : bob.Sync()) ADD_FAILURE() << "to bob: " << frame;
    const auto next = alice.NextFrame();
    // Without a frame the result is 0, which is below every id the callers compare it with, so
    // their checks fail. Each call stores a message and so uses up an id.
    return next ? wire::ParseServerFrame(*next).messageId : 0;
}

TEST_F(StoreTest, RestoredBackupNeverGivesAgainAnIdOnAScreen)
{
    ASSERT_NO_FATAL_FAILURE(StartServer({"--user", "alice"}));
    Client alice(server_.port());
    alice.Connect("alice");
    alice.Sync();
    Client bob(server_.port());
    bob.Connect("bob");
    for (int i = 0; i < 5; ++i) bob.Message("alice", "before the backup " + std::to_string(i));
    bob.Sync();
    EXPECT_EQ(Shown(alice, 5).size(), 5u);
    // The copy is made while the server runs. It holds ids 1 to 5 and knows nothing of 6 to 10,
    // which alice gets afterwards; going by the copy alone, 6 would be given again.
    ASSERT_EQ(Cli({"backup", dir_.File("backup.db")}).exitCode, 0);
    for (int i = 0; i < 5; ++i) bob.Message("alice", "after the backup " + std::to_string(i));
    bob.Sync();
    const std::set<std::int32_t> onScreen = Shown(alice, 5);
    ASSERT_EQ(onScreen.size(), 5u);
    ASSERT_EQ(server_.Stop(), 0);

    // The restore of the manual: the copy in place, the old log removed.
    fs::copy_file(dir_.File("backup.db"), dir_.File("memotak.db"), fs::copy_options::overwrite_existing);
    // The old log belongs to the replaced file, and its pages must not be applied to the copy.
    // Other files beside the database stay where they are.
    fs::remove(dir_.File("memotak.db-wal"));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    EXPECT_GT(NextId(server_.port()), *onScreen.rbegin()) << "a note on alice's screen holds that id";
    EXPECT_TRUE(EventLogged("message ids go on at"));
    ASSERT_EQ(server_.Stop(), 0);
    // A clean restart after that counts on by one.
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // This call stores one message itself, so after a clean restart the next id is exactly one
    // higher. The jump made for the restored copy must not be repeated at each start.
    const std::int32_t before = NextId(server_.port());
    ASSERT_EQ(server_.Stop(), 0);
    ASSERT_NO_FATAL_FAILURE(StartServer());
    EXPECT_EQ(NextId(server_.port()), before + 1);
}

TEST_F(StoreTest, DamagedLogIsReportedAndItsIdsAreNotGivenAgain)
{
    ASSERT_NO_FATAL_FAILURE(StartServer(WithoutFloodLimits({"--user", "alice"})));
    Client alice(server_.port());
    alice.Connect("alice");
    alice.Sync();
    Client bob(server_.port());
    bob.Connect("bob");
    std::set<std::int32_t> onScreen;
    for (int i = 0; i < 40; ++i) {
        bob.Message("alice", "note " + std::to_string(i));
        for (const std::string& frame : bob.Sync()) ADD_FAILURE() << "to bob: " << frame;  // a commit each
        // Takes the one note of this pass before the next is sent, so every id up to the kill is
        // known to have been on the screen.
        const std::set<std::int32_t> one = Shown(alice, 1);
        onScreen.insert(one.begin(), one.end());
    }
    ASSERT_EQ(onScreen.size(), 40u);
    // A clean stop could move the log's content into the database and remove the log; the kill
    // leaves it to be damaged.
    server_.Kill();

    // One flipped byte in a page half-way through the log.
    const std::string log = dir_.File("memotak.db-wal");
    std::fstream file(log, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file) << "the log is there after the kill";
    unsigned char header[32];
    file.read(reinterpret_cast<char*>(header), sizeof header);
    // The page size is stored with the highest byte first: bytes 0, 0, 16, 0 give 16 shifted by 8,
    // which is 4096.
    const std::size_t pageBytes = (std::size_t{header[8]} << 24) | (header[9] << 16) | (header[10] << 8) | header[11];
    // After the 32-byte header, each frame is 24 bytes of its own header and one page. With
    // 4096-byte pages, a log of 412032 bytes has 100 frames.
    const std::size_t frames = (fs::file_size(log) - 32) / (24 + pageBytes);
    ASSERT_GT(frames, 40u);
    // Skips the log header, half of the frames and one frame header, then goes 100 bytes into the
    // page. For 100 frames of 4120 bytes that is 32 + 206000 + 24 + 100 = 206156.
    const std::streamoff at = static_cast<std::streamoff>(32 + frames / 2 * (24 + pageBytes) + 24 + 100);
    file.seekg(at);
    char byte = 0;
    file.read(&byte, 1);
    // Reading moved the position on by one, so it is set back; a file stream also needs a seek
    // between a read and a write.
    file.seekp(at);
    // Flipping a bit changes the byte whatever it was, so the frame no longer matches its
    // checksum. SQLite then uses the log only up to there, and the later notes are gone from the
    // database although alice has seen them.
    byte = static_cast<char>(byte ^ 0x20);
    file.write(&byte, 1);
    file.close();
    // Taken before the start, because the server may change the log once it opens it, while the
    // warning names the size it found.
    const std::string size = std::to_string(fs::file_size(log));

    ASSERT_NO_FATAL_FAILURE(StartServer());
    EXPECT_TRUE(EventLogged("warning: the database's log " + log + " (" + size + " bytes) stops short at byte "));
    EXPECT_GT(NextId(server_.port()), *onScreen.rbegin()) << "a note on alice's screen holds that id";
}

struct FullDisk {
    const char* name;
    std::vector<std::string> options;
    // True limits every file the server writes through the system; false leaves the limit to the
    // server's own option.
    bool fileSizeLimit;  // else a database cap
};

class DiskFullTest : public ServerFixture, public testing::WithParamInterface<FullDisk> {};

TEST_P(DiskFullTest, SenderHearsOfTheFailureAndTheServerGoesOn)
{
    const FullDisk& disk = GetParam();
    std::vector<std::string> options = WithoutFloodLimits(disk.options);
    options.insert(options.end(), {"--user", "alice", "--max-inbox", "100000"});
    ASSERT_NO_FATAL_FAILURE(StartServer(options, [&disk] {
        if (!disk.fileSizeLimit) return;
        // By default this signal ends the process that writes past the limit. Ignored, it lets the
        // write fail with an error that the server can report.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{256 * 1024, 256 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
    }));
    Client alice(server_.port());
    alice.Connect("alice");
    alice.Sync();
    Client bob(server_.port());
    bob.Connect("bob");
    // 400 texts of 3000 bytes are 1200000 bytes, far above both the 131072 of the cap and the
    // 262144 of the file limit, so either way the store fills before the loop ends.
    const std::string text(3000, 'x');
    int delivered = 0;
    std::optional<std::string> refusal;
    for (int i = 0; i < 400 && !refusal; ++i) {
        bob.Message("alice", text);
        // Either alice gets it, or bob is told it was not stored.
        for (const std::string& frame : bob.Sync()) refusal = frame;
        // bob's Sync comes first: once it has returned without a frame, the message was accepted
        // and alice must get it. The count of those is what the inbox has to hold later.
        if (!refusal) {
            const auto frame = alice.NextFrame();
            ASSERT_TRUE(frame) << "message " << i << " neither delivered nor refused";
            ++delivered;
        }
    }
    ASSERT_TRUE(refusal) << "the store never filled";
    const wire::ServerFrame parsed = wire::ParseServerFrame(*refusal);
    EXPECT_EQ(parsed.kind, wire::ServerFrame::Kind::Error);
    EXPECT_NE(parsed.errorText.find("not stored"), std::string_view::npos) << parsed.errorText;
    EXPECT_TRUE(alice.Sync().empty()) << "the refused message reached nobody";
    EXPECT_TRUE(EventLogged("cannot store"));

    // Still serving: deleting makes no room in a log-structured store, but
    // every frame is answered and every stored message is there.
    Client again(server_.port());
    again.Connect("alice");
    // A new connection gets the stored inbox, so its size has to equal the number delivered:
    // nothing accepted is missing, and the refused message is not there.
    const std::vector<std::int32_t> ids = Ids(again.Sync());
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(delivered));

    // A deletion is stored or its sender is told, never lost in silence.
    // Sent in one piece with a message that does not fit, it shares that
    // message's turn: a file at its size limit fails the turn's commit, a
    // capped database refuses only the message and takes the deletion.
    ASSERT_FALSE(ids.empty());
    again.Send(wire::BuildRequest(wire::RequestKind::Message, "alice", "PC", "alice", text) +
               wire::BuildRequest(wire::RequestKind::DeleteMessage, "alice", "PC", wire::FormatMessageId(ids.front())));
    std::vector<std::string> told;
    // The texts are kept in the order they came, so the comparison below also fixes the order of
    // the two errors.
    for (const std::string& frame : again.Sync()) told.emplace_back(wire::ParseServerFrame(frame).errorText);
    ASSERT_EQ(server_.Stop(), 0);
    // Started without the cap or the file limit, so that what is read next depends only on what
    // was stored.
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Client after(server_.port());
    after.Connect("alice");
    const std::vector<std::int32_t> kept = Ids(after.Sync());
    const bool stays = std::find(kept.begin(), kept.end(), ids.front()) != kept.end();
    const std::string notStored = "Message not stored: the server cannot write it";
    // What bob or alice is told has to agree with the database: where the deletion was reported as
    // failed, the message is still there; where nothing was reported, it is gone.
    if (disk.fileSizeLimit) {
        EXPECT_EQ(told, (std::vector<std::string>{notStored, "Message not deleted: the server cannot write it"}));
        EXPECT_TRUE(stays);
    } else {
        EXPECT_EQ(told, std::vector<std::string>{notStored});
        EXPECT_FALSE(stays);
    }
    EXPECT_EQ(server_.Stop(), 0);
}

// The name of each case becomes part of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Ways, DiskFullTest,
                         testing::Values(FullDisk{"DatabaseCap", {"--max-database-bytes", "131072"}, false},
                                         FullDisk{"FileSizeLimit", {}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, BurstSharesCommits)
{
    ASSERT_NO_FATAL_FAILURE(StartServer(WithoutFloodLimits({"--user", "alice", "--requests-per-second", "0"})));
    Client bob(server_.port());
    bob.Connect("bob");
    bob.Sync();
    std::string burst;
    for (int i = 0; i < 500; ++i) burst += wire::BuildRequest(wire::RequestKind::Message, "bob", "PC", "alice", "hi");
    bob.Send(burst);
    // Sync returns after the burst has been handled, so the counters read next include all 500
    // messages.
    EXPECT_TRUE(bob.Sync().empty());
    // The counters, as the admin command prints them.
    std::string command = std::string(MEMOTAK_SERVER_PATH) + " stats --socket " + dir_.File("admin.sock");
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // Both begin at -1, so a counter that is missing from the output fails the checks instead of
    // passing as zero.
    long commits = -1;
    long stored = -1;
    char line[128];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        // Each line is tried against both patterns; where the leading word does not match, sscanf
        // leaves the variable as it was.
        std::sscanf(line, "commits %ld", &commits);
        std::sscanf(line, "messages_stored %ld", &stored);
    }
    pclose(pipe);
    EXPECT_EQ(stored, 500);
    EXPECT_GT(commits, 0);
    // Fewer than 100 commits for 500 messages means that more than five on average share one.
    EXPECT_LT(commits, 100) << "one commit per turn of the loop, not per message";
}

TEST_F(StoreTest, SpentIdRangeGoesOnWithTheLowestFreeIds)
{
    ASSERT_NO_FATAL_FAILURE(StartServer({"--user", "alice"}));
    {
        Client bob(server_.port());
        bob.Connect("bob");
        for (const char* text : {"one", "two", "three", "four"}) bob.Message("alice", text);
        bob.Sync();
        Client alice(server_.port());
        alice.Connect("alice");
        EXPECT_EQ(Ids(alice.Sync()), (std::vector<std::int32_t>{1, 2, 3, 4}));
        // The two deletions start out alike; only the SQL below makes the first one old, so that
        // the start treats them differently.
        alice.Delete(2);
        alice.Delete(4);
        alice.Sync();
    }
    ASSERT_EQ(server_.Stop(), 0);
    // 2 was deleted long ago and is purged at the start; 4 was deleted just
    // now, so a note of it may still be on a screen: its id stays taken.
    ExecSql(dir_.File("memotak.db"), "UPDATE messages SET deleted_at=0 WHERE id=2;"
                                     "UPDATE counters SET value=2147483646 WHERE name='next_id'");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Client alice(server_.port());
    alice.Connect("alice");
    // Neither deleted message is sent, though only 2 is free for use again.
    EXPECT_EQ(Ids(alice.Sync()), (std::vector<std::int32_t>{1, 3}));
    Client bob(server_.port());
    bob.Connect("bob");
    // The counter stands one below the highest 32-bit id. The first two messages take 2147483646
    // and 2147483647; then the search begins at the bottom: 1 is in use, 2 is free, 3 is in use, 4
    // is still held by its recent deletion, and so the last one gets 5.
    for (const char* text : {"last but one", "last", "after the top", "next"}) bob.Message("alice", text);
    EXPECT_TRUE(bob.Sync().empty()) << "nothing refused";
    const auto wrapped = Messages(alice.Sync());
    ASSERT_EQ(wrapped.size(), 4u);
    EXPECT_EQ(wrapped[0].id, 2147483646);
    EXPECT_EQ(wrapped[1].id, 2147483647);
    EXPECT_EQ(wrapped[2].id, 2);
    EXPECT_EQ(wrapped[2].text, "after the top");
    EXPECT_EQ(wrapped[3].id, 5);

    // After a restart the inbox comes in the order it was stored, not by
    // id, and the next id is again the lowest free one.
    ASSERT_EQ(server_.Stop(), 0);
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Client again(server_.port());
    again.Connect("alice");
    // Message 2 comes after the two highest ids because it was stored after them; sorting by id
    // would put it second.
    EXPECT_EQ(Ids(again.Sync()), (std::vector<std::int32_t>{1, 3, 2147483646, 2147483647, 2, 5}));
    Client bob2(server_.port());
    bob2.Connect("bob");
    bob2.Message("alice", "after the restart");
    const auto next = again.NextFrame();
    ASSERT_TRUE(next);
    // Ids 1 to 5 are all taken now, 4 still by its deletion, so the lowest free one is 6. The
    // restart must not begin again at the top of the range.
    EXPECT_EQ(wire::ParseServerFrame(*next).messageId, 6);
}

}  // namespace

/*
 * Turns PostgreSQL notifications into calls on this node's handlers, and holds the text formats
 * those notifications carry. Start or Check drives Connect step by step until the four channels
 * are listened on; Watch then waits for the socket, OnReadable collects what arrived, passes it on
 * and arms the wait again. Check also sends a numbered ping, which OnReadable must see return, or
 * Lose drops the connection for a later Check to replace. The static functions come in pairs that
 * write and read a payload, so a change to one side has to be made in the other, and in step on
 * the nodes that share a database.
 */
#include "PgListener.h"

#include <unistd.h>

#include <utility>

#include "PgQuery.h"

namespace memotak {

namespace {

constexpr std::chrono::seconds reconnectPeriod{1};
// Each call that takes an attempt on (Start, and Check once a second)
// waits this long at most: a server that is there answers by then.
constexpr std::chrono::milliseconds startPatience{50};
// A notification of our own that has not come back within this is lost:
// the LISTEN is no longer heard.
constexpr std::chrono::seconds pingPatience{3};
// Holds characters that hex never contains, so a ping cannot be mistaken for a recipient's payload
// on the same channel.
constexpr const char* pingPrefix = "ping ";

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Upper-case digits end here too: Payload writes lower case only.
    return -1;
}

}  // namespace

PgListener::PgListener(asio::io_context& io, EventLog& events, std::string location, std::string node,
                       Handlers handlers)
    : io_(io), events_(events), location_(std::move(location)), node_(std::move(node)), handlers_(std::move(handlers))
{
    opener_.SetLocation(location_);
    // The fixed words take 22 of the 63 bytes kept, which leaves 41 for the node's name; a longer
    // one is cut.
    opener_.SetApplicationName(("memotak-server listen " + node_).substr(0, 63));
}

PgListener::~PgListener()
{
    // Goes first, so that the event loop stops watching before the connection closes. PQfinish
    // accepts the null of a listener that is not connected.
    socket_.reset();
    PQfinish(conn_);
}

// Each byte becomes two lower-case digits: "Ab" gives "4162". An empty recipient gives an empty
// payload, which OnReadable takes as a wake-up of everyone.
std::string PgListener::Payload(std::string_view recipient)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string payload;
    payload.reserve(recipient.size() * 2);
    // Unsigned, because a byte of 0x80 or more in a signed char would shift to a negative index
    // into digits.
    for (const unsigned char c : recipient) {
        payload.push_back(digits[c >> 4]);
        payload.push_back(digits[c & 15]);
    }
    return payload;
}

// An empty payload succeeds with an empty recipient, so callers that need a name test for that
// themselves. On false, recipient may hold the bytes read before the bad digit and must not be
// used.
bool PgListener::FromPayload(std::string_view payload, std::string& recipient)
{
    recipient.clear();
    if (payload.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < payload.size(); i += 2) {
        const int high = HexDigit(payload[i]), low = HexDigit(payload[i + 1]);
        if (high < 0 || low < 0) return false;
        recipient.push_back(static_cast<char>(high * 16 + low));
    }
    return true;
}

std::string PgListener::DirectoryPayload(const DirectoryChange& change)
{
    switch (change.kind) {
    case DirectoryChange::Kind::User:
        return "u" + Payload(change.name);
    case DirectoryChange::Kind::Group:
        return "g" + Payload(change.name);
    case DirectoryChange::Kind::Everything:
        break;
    }
    // Everything travels as an empty payload, which FromDirectoryPayload reads back as a default
    // DirectoryChange.
    return {};
}

DirectoryChange PgListener::FromDirectoryPayload(std::string_view payload)
{
    DirectoryChange change;
    if (payload.empty() || (payload.front() != 'u' && payload.front() != 'g')) return change;
    // A fresh value is returned, not change, whose name may be half filled by the failed parse.
    if (!FromPayload(payload.substr(1), change.name) || change.name.empty()) return {};
    change.kind = payload.front() == 'u' ? DirectoryChange::Kind::User : DirectoryChange::Kind::Group;
    return change;
}

// Hex contains no dot, so the dots separate the fields whatever bytes a name or text has. Shedding
// 2 sessions of "bob" at "n1" gives "s626f62.6e31.2".
std::string PgListener::OrderPayload(const SessionOrder& order)
{
    switch (order.kind) {
    case SessionOrder::Kind::Kick:
        return "k" + Payload(order.user);
    case SessionOrder::Kind::Shed:
        return "s" + Payload(order.user) + "." + Payload(order.server) + "." + std::to_string(order.count);
    case SessionOrder::Kind::Error:
        break;
    }
    return "e" + Payload(order.user) + "." + Payload(order.text);
}

// Fields of order are written while parsing goes on, so the caller must drop the order when this
// returns false. The user may not be empty in any of the three kinds.
bool PgListener::FromOrderPayload(std::string_view payload, SessionOrder& order)
{
    if (payload.empty()) return false;
    const char kind = payload.front();
    payload.remove_prefix(1);
    if (kind == 'k') {
        order.kind = SessionOrder::Kind::Kick;
        order.text.clear();
        return FromPayload(payload, order.user) && !order.user.empty();
    }
    const std::size_t dot = payload.find('.');
    if (kind == 's' && dot != std::string_view::npos) {
        const std::string_view rest = payload.substr(dot + 1);
        const std::size_t second = rest.find('.');
        // A missing second dot becomes an empty count, which the next test refuses; past that
        // test, second is a real position.
        const std::string_view count = second == std::string_view::npos ? "" : rest.substr(second + 1);
        // One to six digits, nothing else: std::stoul below then neither throws nor overflows.
        if (count.empty() || count.size() > 6 || count.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        order.kind = SessionOrder::Kind::Shed;
        order.text.clear();
        order.count = std::stoul(std::string(count));
        return FromPayload(payload.substr(0, dot), order.user) && !order.user.empty() &&
               FromPayload(rest.substr(0, second), order.server);
    }
    // Unlike the user, the text after the dot may be empty.
    if (kind != 'e' || dot == std::string_view::npos) return false;
    order.kind = SessionOrder::Kind::Error;
    return FromPayload(payload.substr(0, dot), order.user) && !order.user.empty() &&
           FromPayload(payload.substr(dot + 1), order.text);
}

std::string PgListener::ChargeEntry(const RateCharge& charge)
{
    char kind = 'u';
    switch (charge.kind) {
    case RateCharge::Kind::UserMessages:
        break;
    case RateCharge::Kind::AddressMessages:
        kind = 'a';
        break;
    case RateCharge::Kind::AddressNewUsers:
        kind = 'n';
        break;
    case RateCharge::Kind::HeldBytes:
        kind = 'h';
        break;
    case RateCharge::Kind::ReleasedBytes:
        kind = 'r';
        break;
    }
    // Three messages charged to the key "ab" give "u6162:3,". The closing comma lets entries be
    // joined into one payload as they are.
    return kind + Payload(charge.key) + ":" + std::to_string(charge.count) + ",";
}

std::vector<RateCharge> PgListener::FromChargesPayload(std::string_view payload)
{
    std::vector<RateCharge> charges;
    while (!payload.empty()) {
        const std::size_t end = payload.find(',');
        const std::string_view entry = payload.substr(0, end);
        // The payload moves past the entry before anything is checked, so each continue below goes
        // on with the next entry and the loop ends. A last entry without a comma is still read.
        payload.remove_prefix(end == std::string_view::npos ? payload.size() : end + 1);
        const std::size_t colon = entry.find(':');
        if (entry.size() < 3 || colon == std::string_view::npos) continue;
        const std::string_view count = entry.substr(colon + 1);
        // Nine digits reach 999999999 at most, which fits the 32-bit count.
        if (count.empty() || count.size() > 9 || count.find_first_not_of("0123456789") != std::string_view::npos) continue;
        RateCharge charge;
        switch (entry.front()) {
        case 'u':
            charge.kind = RateCharge::Kind::UserMessages;
            break;
        case 'a':
            charge.kind = RateCharge::Kind::AddressMessages;
            break;
        case 'n':
            charge.kind = RateCharge::Kind::AddressNewUsers;
            break;
        case 'h':
            charge.kind = RateCharge::Kind::HeldBytes;
            break;
        case 'r':
            charge.kind = RateCharge::Kind::ReleasedBytes;
            break;
        default:
            continue;
        }
        // The colon is at position 1 or later here, since the first character matched a kind's
        // letter, so colon - 1 cannot wrap around.
        if (!FromPayload(entry.substr(1, colon - 1), charge.key) || charge.key.empty()) continue;
        charge.count = static_cast<std::uint32_t>(std::stoul(std::string(count)));
        charges.push_back(std::move(charge));
    }
    return charges;
}

// False can also mean that the attempt is still under way; Check then takes it further without
// waiting for nextAttempt_.
bool PgListener::Start()
{
    nextAttempt_ = Clock::now() + reconnectPeriod;
    return Connect();
}

bool PgListener::Connect()
{
    // Only a new attempt clears the old state; a call that continues one leaves it alone. A ping
    // still awaited from the former connection is forgotten, or Check would hold it against the
    // new one.
    if (!opener_.Connecting()) {
        socket_.reset();
        PQfinish(std::exchange(conn_, nullptr));
        pingPending_ = false;
    }
    // Step by step, as the store's own connection is made: a host that
    // does not answer holds the loop no longer than the patience of a call,
    // and each later call of Check (once a second) takes the attempt
    // further with the same patience. Without it, a call would take one
    // step, and a handshake of a few round trips would outlast its host's
    // connect_timeout: after a first host that answers nothing, the next
    // would never be reached.
    PGconn* conn = nullptr;
    const std::optional<MessageStore::OpenResult> made = opener_.ConnectStep(conn, startPatience);
    // No result yet: the opener keeps the attempt for the next call.
    if (!made) return false;
    // Reports the first failure only, until listening succeeds and resets lostTold_. Lose sets the
    // flag too, so failed retries after a lost connection add no errors to the log.
    const auto fail = [&](const std::string& why) {
        if (!lostTold_) events_.Error("cannot listen for other nodes' messages: " + why);
        lostTold_ = true;
        PQfinish(conn);
        return false;
    };
    if (made->status != MessageStore::OpenStatus::Ready) return fail(made->detail);
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    // PQexec stops at the first statement that fails and returns the last result, so one status
    // check covers all four. It waits for the answer, and so comes before the switch to
    // nonblocking.
    PGresult* listened = PQexec(conn, (std::string("LISTEN ") + channel + "; LISTEN " + directoryChannel +
                                       "; LISTEN " + ordersChannel + "; LISTEN " + ratesChannel).c_str());
    const bool ok = PQresultStatus(listened) == PGRES_COMMAND_OK;
    PQclear(listened);
    if (!ok) return fail(PgMessage(PQerrorMessage(conn)));
    if (PQsetnonblocking(conn, 1) != 0) return fail(PgMessage(PQerrorMessage(conn)));
    const int fd = dup(PQsocket(conn));
    if (fd < 0) return fail("cannot take its socket");
    // Set only once everything above has succeeded: a non-null conn_ means the channels are
    // listened on, which listening() and Check rely on.
    conn_ = conn;
    socket_ = std::make_unique<asio::posix::stream_descriptor>(io_, fd);
    if (lostTold_) events_.Info("listening for other nodes' messages again");
    lostTold_ = false;
    Watch();
    return true;
}

void PgListener::Watch()
{
    if (!socket_) return;
    // The descriptor is destroyed only with the connection, and a wait it
    // cancels is told operation_aborted: `this` outlives every live wait.
    socket_->async_wait(asio::posix::stream_descriptor::wait_read, [this](const std::error_code& error) {
        if (!error) OnReadable();
    });
}

void PgListener::OnReadable()
{
    if (PQconsumeInput(conn_) == 0) return Lose(PgMessage(PQerrorMessage(conn_)));
    // The answers to our pings, which say nothing.
    while (PQisBusy(conn_) == 0) {
        // PQisBusy returned 0, so this does not block. Reading on to the null result ends the
        // command, without which PQsendQuery would refuse the next ping.
        PGresult* result = PQgetResult(conn_);
        if (result == nullptr) break;
        PQclear(result);
    }
    // Everything is collected before a handler runs, so that the order of the calls below does not
    // depend on the order of arrival. A general wake-up replaces the named ones.
    bool everyone = false;
    std::vector<std::string> recipients;
    bool everything = false;
    std::vector<DirectoryChange> changes;
    std::vector<SessionOrder> orders;
    std::vector<RateCharge> charges;
    // Bounded by what one read of the socket brought.
    while (PGnotify* notify = PQnotifies(conn_)) {
        const std::string_view relation = notify->relname != nullptr ? notify->relname : "";
        const std::string_view payload = notify->extra != nullptr ? notify->extra : "";
        const int sender = notify->be_pid;
        // What the store's own connection sent, this node has done itself.
        const bool ours = sender == ownBackend_ && ownBackend_ != 0;
        if (relation == channel && payload.starts_with(pingPrefix)) {
            // Other nodes ping on this channel too, so both the backend and the latest number must
            // match; any other ping is passed over.
            if (sender == PQbackendPID(conn_) && payload.substr(std::string_view(pingPrefix).size()) ==
                                                     std::to_string(pings_)) {
                pingPending_ = false;
            }
        } else if (ours) {
        } else if (relation != channel && !handlers_.fromNode(sender)) {
            events_.Warning("a notification on " + std::string(relation) + " from database backend " +
                            std::to_string(sender) + ", which is no node's: ignored");
        } else if (relation == directoryChannel) {
            DirectoryChange change = FromDirectoryPayload(payload);
            if (change.kind == DirectoryChange::Kind::Everything) {
                everything = true;
            } else if (!everything) {
                changes.push_back(std::move(change));
            }
        } else if (relation == ratesChannel) {
            for (RateCharge& charge : FromChargesPayload(payload)) charges.push_back(std::move(charge));
        } else if (relation == ordersChannel) {
            SessionOrder order;
            // An order that does not parse is dropped, while an unreadable recipient below wakes
            // everyone, which costs only extra reading.
            if (FromOrderPayload(payload, order)) orders.push_back(std::move(order));
        } else {
            std::string recipient;
            if (payload.empty() || !FromPayload(payload, recipient)) {
                everyone = true;
            } else if (!everyone) {
                recipients.push_back(std::move(recipient));
            }
        }
        // relation and payload point into notify, so it is freed only after their last use.
        PQfreemem(notify);
    }
    // The rates first, then the directory: a message to a user made
    // elsewhere in the same commit finds the user known, and what the
    // messages of a commit charged is counted once they arrive.
    for (const RateCharge& charge : charges) handlers_.charges(charge);
    if (everything) {
        handlers_.directory({});
    } else {
        for (const DirectoryChange& change : changes) handlers_.directory(change);
    }
    if (everyone) {
        handlers_.wake({});
    } else {
        for (const std::string& recipient : recipients) handlers_.wake(recipient);
    }
    for (const SessionOrder& order : orders) handlers_.orders(order);
    // Sends what an earlier flush of a ping could not write to the nonblocking socket.
    if (PQflush(conn_) < 0) return Lose(PgMessage(PQerrorMessage(conn_)));
    Watch();
}

void PgListener::Lose(const std::string& why)
{
    events_.Warning("stopped listening for other nodes' messages (" + why + "); listening again within a second");
    lostTold_ = true;
    socket_.reset();
    PQfinish(std::exchange(conn_, nullptr));
    // At once, the next time; the caller's Check paces it.
    nextAttempt_ = Clock::now();
}

void PgListener::Check()
{
    const Clock::time_point now = Clock::now();
    // A ping sent at second 10 is still awaited at 13 and lost at the first check after that.
    if (conn_ != nullptr && pingPending_ && now - pingSent_ > pingPatience) {
        Lose("its own notification did not come back within " + std::to_string(pingPatience.count()) +
             " s: a pooler that forgets LISTEN?");
    }
    if (conn_ == nullptr) {
        // The wait applies to new attempts only. One begun at second 0 that fails at once is
        // followed by the next at second 1 or later. After Lose above, now is as a rule earlier
        // than nextAttempt_, so the following Check reconnects.
        if (now < nextAttempt_ && !opener_.Connecting()) return;
        if (!opener_.Connecting()) nextAttempt_ = now + reconnectPeriod;
        // What was stored and changed while nobody listened is read now.
        if (Connect()) {
            handlers_.directory({});
            handlers_.wake({});
        }
        return;
    }
    // One ping at a time: a second would raise pings_, and the answer to the first would no longer
    // match.
    if (pingPending_) return;
    // Built from constants and a number, so the literal needs no escaping. The count runs on
    // across connections.
    const std::string ping = std::string("NOTIFY ") + channel + ", '" + pingPrefix + std::to_string(++pings_) + "'";
    if (PQsendQuery(conn_, ping.c_str()) == 0 || PQflush(conn_) < 0) return Lose(PgMessage(PQerrorMessage(conn_)));
    pingPending_ = true;
    pingSent_ = now;
}

}  // namespace memotak

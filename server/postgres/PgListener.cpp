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
constexpr const char* pingPrefix = "ping ";

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

PgListener::PgListener(asio::io_context& io, EventLog& events, std::string location, std::string node, WakeUp wake)
    : io_(io), events_(events), location_(std::move(location)), node_(std::move(node)), wake_(std::move(wake))
{
    opener_.SetLocation(location_);
    opener_.SetApplicationName(("memotak-server listen " + node_).substr(0, 63));
}

PgListener::~PgListener()
{
    socket_.reset();
    PQfinish(conn_);
}

std::string PgListener::Payload(std::string_view recipient)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string payload;
    payload.reserve(recipient.size() * 2);
    for (const unsigned char c : recipient) {
        payload.push_back(digits[c >> 4]);
        payload.push_back(digits[c & 15]);
    }
    return payload;
}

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

bool PgListener::Start()
{
    nextAttempt_ = Clock::now() + reconnectPeriod;
    return Connect();
}

bool PgListener::Connect()
{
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
    if (!made) return false;
    const auto fail = [&](const std::string& why) {
        if (!lostTold_) events_.Error("cannot listen for other nodes' messages: " + why);
        lostTold_ = true;
        PQfinish(conn);
        return false;
    };
    if (made->status != MessageStore::OpenStatus::Ready) return fail(made->detail);
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    PGresult* listened = PQexec(conn, (std::string("LISTEN ") + channel).c_str());
    const bool ok = PQresultStatus(listened) == PGRES_COMMAND_OK;
    PQclear(listened);
    if (!ok) return fail(PgMessage(PQerrorMessage(conn)));
    if (PQsetnonblocking(conn, 1) != 0) return fail(PgMessage(PQerrorMessage(conn)));
    const int fd = dup(PQsocket(conn));
    if (fd < 0) return fail("cannot take its socket");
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
        PGresult* result = PQgetResult(conn_);
        if (result == nullptr) break;
        PQclear(result);
    }
    bool everyone = false;
    std::vector<std::string> recipients;
    // Bounded by what one read of the socket brought.
    while (PGnotify* notify = PQnotifies(conn_)) {
        const std::string_view payload = notify->extra != nullptr ? notify->extra : "";
        const int sender = notify->be_pid;
        if (payload.starts_with(pingPrefix)) {
            if (sender == PQbackendPID(conn_) && payload.substr(std::string_view(pingPrefix).size()) ==
                                                     std::to_string(pings_)) {
                pingPending_ = false;
            }
        } else if (sender != ownBackend_ || ownBackend_ == 0) {
            std::string recipient;
            if (payload.empty() || !FromPayload(payload, recipient)) {
                everyone = true;
            } else if (!everyone) {
                recipients.push_back(std::move(recipient));
            }
        }
        PQfreemem(notify);
    }
    if (everyone) {
        wake_({});
    } else {
        for (const std::string& recipient : recipients) wake_(recipient);
    }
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
    if (conn_ != nullptr && pingPending_ && now - pingSent_ > pingPatience) {
        Lose("its own notification did not come back within " + std::to_string(pingPatience.count()) +
             " s: a pooler that forgets LISTEN?");
    }
    if (conn_ == nullptr) {
        if (now < nextAttempt_ && !opener_.Connecting()) return;
        if (!opener_.Connecting()) nextAttempt_ = now + reconnectPeriod;
        // What was stored while nobody listened is read now.
        if (Connect()) wake_({});
        return;
    }
    if (pingPending_) return;
    const std::string ping = std::string("NOTIFY ") + channel + ", '" + pingPrefix + std::to_string(++pings_) + "'";
    if (PQsendQuery(conn_, ping.c_str()) == 0 || PQflush(conn_) < 0) return Lose(PgMessage(PQerrorMessage(conn_)));
    pingPending_ = true;
    pingSent_ = now;
}

}  // namespace memotak

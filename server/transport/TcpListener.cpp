/*
 * Accepts clients on the configured addresses, decides who gets in and owns the sessions that
 * result. Listen binds the sockets and must come before Start, which sets one accept chain going
 * per acceptor; each chain renews itself, pausing while descriptors are short. An admitted client
 * is booked in sessions_, which owns it, in byAddress_ and in open_, and Forget undoes all three.
 * Admission weighs those counts and may close an old session to make room. Sweep drops spent
 * handshake allowances and has the sessions check their time-outs, and Stop ends the chains and
 * closes the sessions.
 */
#include "TcpListener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace memotak {

namespace {

constexpr std::size_t readBufferBytes = 64 * 1024;
// The pause doubles while the shortage lasts: 50, 100, 200, 400, 800 ms, then 1000 ms each time.
constexpr std::chrono::milliseconds firstBackoff{50};
constexpr std::chrono::milliseconds longestBackoff{1000};

}  // namespace

std::string PeerAddressText(const asio::ip::address& address)
{
    // A dual-stack listener (listening on "::") sees an IPv4 client as
    // ::ffff:a.b.c.d; the rules, the limits and the log name it by its IPv4
    // address, as a listener on 0.0.0.0 does.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        // The conversion throws for an address that is not mapped, so the test above has to stay.
        // One spelling per client also means one count in byAddress_, whichever kind of listener
        // took it.
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

namespace {

// Any open file would do, as only the descriptor it occupies matters. A failed open gives -1,
// which the users of spareFd_ test for.
int OpenSpare() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// The category is compared too, since the same number in another category means a different error.
bool IsDescriptorShortage(const std::error_code& error)
{
    const int code = error.value();
    return error.category() == asio::system_category() &&
           (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM);
}

}  // namespace

TcpListener::TcpListener(asio::io_context& io, const ServerConfig& config, MessageRoom& room,
                         EventLog& events, ServerStats& stats, const TlsContext& tls)
    : io_(io), config_(config), room_(room), events_(events), stats_(stats), tls_(tls), readBuffer_(readBufferBytes),
      spareFd_(OpenSpare())
{
}

TcpListener::~TcpListener()
{
    if (spareFd_ >= 0) close(spareFd_);
}

// The first address that fails ends the call with its reason in `error`; acceptors made before it
// stay in acceptors_.
bool TcpListener::Listen(std::string& error)
{
    asio::ip::tcp::resolver resolver(io_);
    for (const std::string& address : config_.listenAddresses) {
        std::error_code failure;
        const auto found = resolver.resolve(address, std::to_string(config_.port),
                                            asio::ip::resolver_base::passive | asio::ip::resolver_base::numeric_service,
                                            failure);
        if (failure || found.empty()) {
            error = "cannot resolve " + address + ": " + failure.message();
            return false;
        }
        const asio::ip::tcp::endpoint endpoint = found.begin()->endpoint();
        // On the heap, so that the references held by pending accept and backoff handlers stay
        // good while acceptors_ grows.
        auto acceptor = std::make_unique<Acceptor>(io_);
        acceptor->socket.open(endpoint.protocol(), failure);
        // A restart on the same port must not wait for the old connections'
        // TIME_WAIT to pass.
        if (!failure) acceptor->socket.set_option(asio::socket_base::reuse_address(true), failure);
        // Each step runs only if the one before succeeded, so `failure` keeps the first error.
        if (!failure) acceptor->socket.bind(endpoint, failure);
        if (!failure) acceptor->socket.listen(asio::socket_base::max_listen_connections, failure);
        if (failure) {
            error = "cannot listen on " + address + ":" + std::to_string(config_.port) + ": " + failure.message();
            return false;
        }
        // Asked of the socket after the bind: with port 0 configured, this holds the port the
        // system chose.
        endpoints_.push_back(acceptor->socket.local_endpoint());
        acceptors_.push_back(std::move(acceptor));
    }
    return true;
}

void TcpListener::Start()
{
    for (auto& acceptor : acceptors_) Accept(*acceptor);
}

void TcpListener::Accept(Acceptor& acceptor)
{
    // A backoff timer that had already run out when Stop cancelled it still arrives here without
    // an error.
    if (stopped_) return;
    acceptor.socket.async_accept([this, &acceptor](const std::error_code& error, asio::ip::tcp::socket socket) {
        if (stopped_ || error == asio::error::operation_aborted) return;
        // Returns without accepting again: the backoff timer resumes the chain. Other errors
        // concern one client and fall through to the next accept.
        if (IsDescriptorShortage(error)) return OutOfDescriptors(acceptor, error);
        if (!error) {
            // Ends the shortage: the next one warns again and starts from the shortest pause.
            acceptor.delay = std::chrono::milliseconds(0);
            Accepted(acceptor, std::move(socket));
        }
        Accept(acceptor);
    });
}

void TcpListener::OutOfDescriptors(Acceptor& acceptor, const std::error_code& error)
{
    // The spare descriptor lets us take the waiting client off the queue and
    // close it, so it hears a refusal rather than nothing.
    if (spareFd_ >= 0) {
        close(spareFd_);
        const int refused = accept4(acceptor.socket.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (refused >= 0) {
            close(refused);
            ++stats_.connectionsRefused;
        }
        spareFd_ = OpenSpare();
    }
    // A zero delay marks the start of a shortage, so a long one logs a single warning.
    const bool first = acceptor.delay.count() == 0;
    acceptor.delay = first ? firstBackoff : std::min(acceptor.delay * 2, longestBackoff);
    if (first) events_.Warning("accept: " + error.message() + "; pausing new connections until descriptors free up");
    acceptor.backoff.expires_after(acceptor.delay);
    acceptor.backoff.async_wait([this, &acceptor](const std::error_code& waited) {
        if (!waited) Accept(acceptor);
    });
}

// The address's own limit is checked first, so a client over it never costs another session its
// place. A true result may already have closed one.
bool TcpListener::Admit(const std::string& address)
{
    const auto found = byAddress_.find(address);
    const std::size_t fromAddress = found == byAddress_.end() ? 0 : found->second.size();
    if (fromAddress >= config_.limits.connectionsPerAddress) {
        events_.Info("limit of " + std::to_string(config_.limits.connectionsPerAddress) +
                     " connections per address reached; refused " + address);
        return false;
    }
    if (open_ < config_.limits.connections || EvictForNewcomer(address)) return true;
    events_.Info("connection limit of " + std::to_string(config_.limits.connections) + " reached; refused " +
                 address);
    return false;
}

// If the newcomer's address holds 2, a busiest address with 3 keeps them and the newcomer is
// refused; one with 4 loses its oldest, leaving 3 each.
bool TcpListener::EvictForNewcomer(const std::string& address)
{
    const auto found = byAddress_.find(address);
    const std::size_t fromAddress = found == byAddress_.end() ? 0 : found->second.size();
    const std::vector<TcpSession*>* busiest = nullptr;
    for (const auto& [other, sessions] : byAddress_) {
        if (busiest == nullptr || sessions.size() > busiest->size()) busiest = &sessions;
    }
    // Only from an address that would still hold more than the newcomer's
    // does afterwards: otherwise the addresses would just trade places.
    if (busiest == nullptr || busiest->size() <= fromAddress + 1) return false;
    // Accepted appends, so the front is the oldest.
    TcpSession* oldest = busiest->front();
    const std::string from = oldest->PeerAddress();
    // Logged before the close, because Forget shrinks or erases the vector that `busiest` points
    // to.
    events_.Info("connection limit of " + std::to_string(config_.limits.connections) + " reached; closed the oldest of " +
                 std::to_string(busiest->size()) + " connections from " + from + " for one from " + address);
    ++stats_.connectionsDropped;
    oldest->Close("the server is full and its address holds the most connections");
    return true;
}

void TcpListener::Accepted(Acceptor& /*acceptor*/, asio::ip::tcp::socket socket)
{
    std::error_code error;
    // Fails when the client has already gone; the socket closes as it leaves scope, and nothing is
    // counted.
    const asio::ip::tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) return;
    const std::string address = PeerAddressText(peer.address());
    if (!Admit(address)) {
        ++stats_.connectionsRefused;
        socket.close(error);
        return;
    }
    ++stats_.connectionsAccepted;
    auto session = std::make_shared<TcpSession>(
        std::move(socket), address,
        TcpSession::Context{room_, *this, config_.limits, events_, stats_, now_, tls_, config_.signOn});
    // Booked before Start, so that a session ending early finds its entries to remove. The pointer
    // in byAddress_ owns nothing and relies on sessions_.
    sessions_.insert(session);
    byAddress_[address].push_back(session.get());
    ++open_;
    stats_.connectionsOpen = open_;
    session->Start();
}

void TcpListener::Forget(const std::shared_ptr<TcpSession>& session)
{
    // The slot is free at once; the owner lets go later, since the session
    // may be in the middle of its own handler now.
    const auto found = byAddress_.find(session->PeerAddress());
    // A repeated call finds no pointer to erase, so open_ drops once per session.
    if (found != byAddress_.end() && std::erase(found->second, session.get()) != 0) {
        --open_;
        if (found->second.empty()) byAddress_.erase(found);
    }
    stats_.connectionsOpen = open_;
    asio::post(io_, [this, session] { sessions_.erase(session); });
}

std::int64_t TcpListener::Seconds() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
}

bool TcpListener::TakeHandshake(const std::string& address)
{
    const double perMinute = config_.limits.tlsHandshakesPerMinute;
    // A first handshake creates the address's entry. A limit of 30 a minute is passed as 0.5 a
    // second with 30 as the full amount.
    return handshakes_[address].Take(Seconds(), perMinute / 60, perMinute);
}

void TcpListener::Sweep()
{
    const double perSecond = config_.limits.tlsHandshakesPerMinute / 60;
    const std::int64_t seconds = Seconds();
    std::erase_if(handshakes_, [&](const auto& entry) { return entry.second.Empty(seconds, perSecond); });
    const auto now = now_();
    // Copied: a session that times out forgets itself.
    const std::vector<std::shared_ptr<TcpSession>> sessions(sessions_.begin(), sessions_.end());
    for (const auto& session : sessions) session->CheckTimeouts(now);
}

void TcpListener::Stop()
{
    // Set first, so that handlers already queued start no new accept. The io_context must still
    // run afterwards for the erasures Forget posts.
    stopped_ = true;
    std::error_code ignored;
    for (auto& acceptor : acceptors_) {
        acceptor->socket.close(ignored);
        acceptor->backoff.cancel();
    }
    const std::vector<std::shared_ptr<TcpSession>> sessions(sessions_.begin(), sessions_.end());
    for (const auto& session : sessions) session->Close("server stopping");
}

}  // namespace memotak

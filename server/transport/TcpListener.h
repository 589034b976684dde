// Accepts the clients' TCP connections on each listen address, applies the
// connection limits and owns the sessions. When every slot is taken, a
// newcomer from an address that holds fewer connections than the busiest
// one takes the place of that address's oldest connection: no set of
// addresses can lock out one that holds less than they do. Running out of descriptors makes
// it refuse the waiting client through a spare descriptor and pause
// accepting for a while, instead of spinning on a listener that stays ready.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "RateBucket.h"
#include "TcpSession.h"
#include "TlsContext.h"

namespace memotak {

// A client's address as the rules and the log name it: an IPv4 client of a
// dual-stack listener by its IPv4 address.
std::string PeerAddressText(const asio::ip::address& address);

class TcpListener : public SessionHost {
public:
    TcpListener(asio::io_context& io, const ServerConfig& config, MessageRoom& room, EventLog& events,
                ServerStats& stats, const TlsContext& tls);
    ~TcpListener() override;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Binds every listen address; false with a reason when one fails.
    bool Listen(std::string& error);
    void Start();
    void Stop();
    void Sweep();
    const std::vector<asio::ip::tcp::endpoint>& endpoints() const { return endpoints_; }
    std::size_t connections() const { return open_; }

    std::vector<char>& ReadBuffer() override { return readBuffer_; }
    void Forget(const std::shared_ptr<TcpSession>& session) override;
    bool TakeHandshake(const std::string& address) override;

private:
    struct Acceptor {
        explicit Acceptor(asio::io_context& io) : socket(io), backoff(io) {}
        asio::ip::tcp::acceptor socket;
        asio::steady_timer backoff;
        std::chrono::milliseconds delay{0};
    };

    void Accept(Acceptor& acceptor);
    void Accepted(Acceptor& acceptor, asio::ip::tcp::socket socket);
    void OutOfDescriptors(Acceptor& acceptor, const std::error_code& error);
    bool Admit(const std::string& address);
    bool EvictForNewcomer(const std::string& address);
    std::int64_t Seconds() const;

    asio::io_context& io_;
    const ServerConfig& config_;
    MessageRoom& room_;
    EventLog& events_;
    ServerStats& stats_;
    const TlsContext& tls_;
    std::vector<std::unique_ptr<Acceptor>> acceptors_;
    std::vector<asio::ip::tcp::endpoint> endpoints_;
    std::function<TcpSession::Clock::time_point()> now_ = [] { return TcpSession::Clock::now(); };
    // Owners; a closed session stays here until its handlers have returned.
    std::unordered_set<std::shared_ptr<TcpSession>> sessions_;
    // The open ones by client address, oldest first.
    std::unordered_map<std::string, std::vector<TcpSession*>> byAddress_;
    std::size_t open_ = 0;
    // TLS handshakes by client address; a drained bucket is dropped by Sweep.
    std::unordered_map<std::string, RateBucket> handshakes_;
    std::vector<char> readBuffer_;
    int spareFd_ = -1;
    bool stopped_ = false;
};

}  // namespace memotak

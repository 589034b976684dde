// Accepts the clients' TCP connections on each listen address, applies the
// connection limits and owns the sessions. Running out of descriptors makes
// it refuse the waiting client through a spare descriptor and pause
// accepting for a while, instead of spinning on a listener that stays ready.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "TcpSession.h"

namespace memotak {

class TcpListener : public SessionHost {
public:
    TcpListener(asio::io_context& io, const ServerConfig& config, MessageRoom& room, EventLog& events,
                ServerStats& stats);
    ~TcpListener() override;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Binds every listen address; false with a reason when one fails.
    bool Listen(std::string& error);
    void Start();
    void Stop();
    void Sweep();
    const std::vector<asio::ip::tcp::endpoint>& endpoints() const { return endpoints_; }
    std::size_t connections() const { return sessions_.size(); }

    std::vector<char>& ReadBuffer() override { return readBuffer_; }
    void Forget(const std::shared_ptr<TcpSession>& session) override;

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
    bool AtLimit(const std::string& address);
    void LogLimit(const std::string& text);

    asio::io_context& io_;
    const ServerConfig& config_;
    MessageRoom& room_;
    EventLog& events_;
    ServerStats& stats_;
    std::vector<std::unique_ptr<Acceptor>> acceptors_;
    std::vector<asio::ip::tcp::endpoint> endpoints_;
    std::unordered_set<std::shared_ptr<TcpSession>> sessions_;
    std::unordered_map<std::string, std::size_t> perAddress_;
    std::unordered_map<const TcpSession*, std::string> addressOf_;
    std::vector<char> readBuffer_;
    int spareFd_ = -1;
    std::chrono::steady_clock::time_point lastLimitLog_{};
    bool stopped_ = false;
};

}  // namespace memotak

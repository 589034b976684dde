// A TLS client of the server for the native tests, OpenSSL's own, and the
// self-signed certificate it trusts, made with the openssl command.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ServerHarness.h"

namespace tls_client {

using namespace server_harness;

// A key and a self-signed certificate for `localhost`, key 0600.
inline void MakePair(const std::string& certificate, const std::string& key)
{
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                                "-addext subjectAltName=DNS:localhost -keyout " +
                                key + " -out " + certificate + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);
}

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// A client that speaks TLS to the server, checking its certificate against
// `trusted` and the name localhost, then frames as the plain Client does.
class TlsClient {
public:
    struct Options {
        int maxVersion = 0;  // 0: whatever OpenSSL offers
        const char* from = nullptr;
    };

    TlsClient(std::uint16_t port, const std::string& trusted) : TlsClient(port, trusted, Options{}) {}
    TlsClient(std::uint16_t port, const std::string& trusted, Options options)
        : raw_(port, options.from), input_(std::make_unique<wire::FrameAssembler<65536>>())
    {
        context_.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_load_verify_locations(context_.get(), trusted.c_str(), nullptr);
        SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
        if (options.maxVersion != 0) {
            // An old protocol needs OpenSSL's lowest security level to be offered at all.
            SSL_CTX_set_security_level(context_.get(), 0);
            SSL_CTX_set_min_proto_version(context_.get(), 0);
            SSL_CTX_set_max_proto_version(context_.get(), options.maxVersion);
        }
        ssl_.reset(SSL_new(context_.get()));
        SSL_set_fd(ssl_.get(), raw_.fd());
        SSL_set_tlsext_host_name(ssl_.get(), "localhost");
        SSL_set1_host(ssl_.get(), "localhost");
    }

    // True when the handshake passed, the server's certificate checked.
    bool Handshake()
    {
        timeval patience{5, 0};
        setsockopt(raw_.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        handshaken_ = SSL_connect(ssl_.get()) == 1 && SSL_get_verify_result(ssl_.get()) == X509_V_OK;
        ERR_clear_error();
        return handshaken_;
    }
    std::string Version() const { return SSL_get_version(ssl_.get()); }
    // The next record goes out after a KeyUpdate that asks the server to
    // renew its keys too, which it answers with a KeyUpdate of its own.
    bool RequestKeyUpdate() { return SSL_key_update(ssl_.get(), SSL_KEY_UPDATE_REQUESTED) == 1; }
    int fd() const { return raw_.fd(); }

    void Send(std::string_view bytes)
    {
        if (!bytes.empty()) SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
    }
    void Connect(const std::string& user)
    {
        user_ = user;
        Send(wire::BuildRequest(wire::RequestKind::Connect, user, "TESTPC"));
    }
    void Message(const std::string& to, const std::string& text)
    {
        Send(wire::BuildRequest(wire::RequestKind::Message, user_, "TESTPC", to, text));
    }

    std::optional<std::string> NextFrame(std::chrono::milliseconds patience = patienceMs)
    {
        const auto deadline = Clock::now() + patience;
        char frame[65536];
        for (;;) {
            const std::ptrdiff_t length = input_->TakeFrame(frame);
            if (length >= 0) return std::string(frame, static_cast<std::size_t>(length));
            if (closed_ || !Receive(deadline)) return std::nullopt;
        }
    }
    std::vector<std::string> Sync()
    {
        Send(wire::BuildRequest(wire::RequestKind::UserList, user_, "TESTPC"));
        std::vector<std::string> before;
        while (const auto frame = NextFrame()) {
            const wire::ServerFrame parsed = wire::ParseServerFrame(*frame);
            if (parsed.kind == wire::ServerFrame::Kind::UserList) {
                userList_ = std::string(parsed.userList);
                return before;
            }
            before.push_back(*frame);
        }
        ADD_FAILURE() << "no user list over TLS";
        return before;
    }
    const std::string& userList() const { return userList_; }

    bool WaitClosed()
    {
        const auto deadline = Clock::now() + patienceMs;
        while (!closed_ && Receive(deadline)) input_->Clear();
        return closed_;
    }

private:
    bool Receive(Clock::time_point deadline)
    {
        if (SSL_pending(ssl_.get()) == 0) {
            pollfd entry{raw_.fd(), POLLIN, 0};
            if (poll(&entry, 1, MillisecondsLeft(deadline)) <= 0) return false;
        }
        const std::span<char> space = input_->FreeSpace();
        const int count = SSL_read(ssl_.get(), space.data(), static_cast<int>(space.size()));
        ERR_clear_error();
        if (count <= 0) {
            closed_ = true;
            return false;
        }
        input_->Commit(static_cast<std::size_t>(count));
        return true;
    }

    Client raw_;  // the TCP connection; its own framing is not used
    std::unique_ptr<SSL_CTX, SslFree> context_;
    std::unique_ptr<SSL, SslFree> ssl_;
    std::unique_ptr<wire::FrameAssembler<65536>> input_;
    bool handshaken_ = false;
    bool closed_ = false;
    std::string user_;
    std::string userList_;
};

}  // namespace tls_client

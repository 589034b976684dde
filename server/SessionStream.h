// A client connection's byte stream: the plain socket, or TLS over it once
// the client's first byte has shown a TLS hello. Both speak the same frames
// on the one port, so an office can move desk by desk.
//
// TLS runs OpenSSL directly on the non-blocking socket, with Asio's
// readiness waits: no buffers of its own besides OpenSSL's record buffers,
// which OpenSSL gives back while the connection is idle. (Asio's
// ssl::stream keeps two buffers of 17 kB of its own per connection and a BIO
// pair with two more, idle or not.)
#pragma once

#include <asio.hpp>
#include <openssl/ssl.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace memotak {

class SessionStream {
public:
    enum class Read {
        Data,    // `count` bytes for the frames
        Again,   // nothing yet (or only handshake): wait and read again
        End,     // the peer closed
        Failed,  // the reason in `failure`
    };
    // What the first byte of a connection says.
    enum class Hello { Undecided, Plain, Tls, Ended };

    explicit SessionStream(asio::ip::tcp::socket socket);
    ~SessionStream();
    SessionStream(const SessionStream&) = delete;
    SessionStream& operator=(const SessionStream&) = delete;

    asio::ip::tcp::socket& socket() { return socket_; }
    bool encrypted() const { return ssl_ != nullptr; }
    // Plain, or encrypted with the handshake done: frames may be written.
    bool open() const { return ssl_ == nullptr || handshakeDone_; }
    // After the handshake: "TLSv1.3 TLS_AES_256_GCM_SHA384".
    std::string Description() const;

    // Looks at the first byte without taking it: 0x16 opens every TLS
    // record of a handshake, a plain frame starts with STX.
    Hello Sniff();
    // Takes the connection into TLS as the server; false when OpenSSL
    // cannot make the session.
    bool StartTls(SSL_CTX* context);

    // Waits until Read may have something (or, in TLS, until the socket
    // can take what OpenSSL must write first).
    void WaitReadable(std::function<void(const std::error_code&)> handler);
    // One read, never blocking; in TLS it moves the handshake on first.
    Read ReadSome(std::span<char> buffer, std::size_t& count, std::string& failure);
    // True when OpenSSL holds the start of a record and waits for its rest:
    // the TLS form of an unfinished frame.
    bool HoldsPartialRecord() const { return ssl_ != nullptr && handshakeDone_ && !moreBuffered_ && SSL_has_pending(ssl_) == 1; }
    // Writes all of `frames` (which stay put until `done`).
    void Write(const std::vector<std::string>& frames, std::function<void(const std::error_code&)> done);
    // A plain answer as the connection is refused: written at once into
    // the new socket's empty buffer, then the write side shut, so that the
    // client reads the answer before the close.
    void RefuseWith(std::string_view frame);
    void Close();

private:
    void WriteStep();
    bool NextChunk();
    void Wait(bool forWrite, std::function<void(const std::error_code&)> handler);

    asio::ip::tcp::socket socket_;
    SSL* ssl_ = nullptr;
    bool handshakeDone_ = false;
    bool readWantsWrite_ = false;  // OpenSSL's last read stopped for room to write
    bool moreBuffered_ = false;    // the last read stopped with the buffer full
    // The write under way in TLS.
    const std::vector<std::string>* frames_ = nullptr;
    std::function<void(const std::error_code&)> written_;
    std::size_t nextFrame_ = 0;
    std::string chunk_;            // small frames joined into one record
    std::string_view current_;     // what SSL_write is taking, from chunk_ or a frame
    std::size_t offset_ = 0;
};

}  // namespace memotak

// A client connection's byte stream: the plain socket, or TLS over it once
// the client's first byte has shown a TLS hello. Both speak the same frames
// on the one port, so an office can move desk by desk.
//
// TLS is Asio's ssl::stream over the session's socket, made only when a
// client's first byte says TLS (a plain connection pays nothing for it). The
// handshake runs as Asio's asynchronous handshake; after it, a read waits
// for the socket to be readable and then takes, without blocking, what
// OpenSSL can give into the server's one shared read buffer, so that an idle
// connection holds no read buffer of its own. Writes are Asio's
// asynchronous writes, small frames joined into one record.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "BlockWatch.h"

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
    bool encrypted() const { return tls_ != nullptr; }
    // Plain, or encrypted with the handshake done: frames may be written.
    bool open() const { return tls_ == nullptr || handshakeDone_; }
    // After the handshake: "TLSv1.3 TLS_AES_256_GCM_SHA384".
    std::string Description() const;

    // Looks at the first byte without taking it: 0x16 opens every TLS
    // record of a handshake, a plain frame starts with STX.
    Hello Sniff();
    // Takes the connection into TLS as the server; false, with the reason,
    // when OpenSSL cannot make the session.
    bool StartTls(asio::ssl::context& context, std::string& failure);

    // Waits until Read may have something. In TLS the first wait is the
    // whole handshake; Read then tells how it ended.
    void WaitReadable(std::function<void(const std::error_code&)> handler);
    // One read, never blocking.
    Read ReadSome(std::span<char> buffer, std::size_t& count, std::string& failure);
    // Once the handshake is done, gives back to the system the pages of the
    // TLS stream's buffers that nothing has been written into (they read
    // as zeros either way), once: an idle connection then holds only the
    // pages its handshake and its frames have used. Not at the handshake's
    // end itself, so that a connection that ends soon after (a flood of
    // handshakes) does not pay for taking them again.
    void ReturnZeroPages();
    // True when OpenSSL holds the start of a record and waits for its rest:
    // the TLS form of an unfinished frame.
    bool HoldsPartialRecord() const;
    // Writes all of `frames` (which stay put until `done`).
    void Write(const std::vector<std::string>& frames, std::function<void(const std::error_code&)> done);
    // A plain answer as the connection is refused: written at once into
    // the new socket's empty buffer, then the write side shut, so that the
    // client reads the answer before the close.
    void RefuseWith(std::string_view frame);
    void Close();

private:
    using TlsStream = asio::ssl::stream<asio::ip::tcp::socket&>;

    void WriteChunk();
    bool NextChunk();
    void WriteEnded(const std::error_code& error);
    void ReleaseParkedRead(const std::error_code& error);

    asio::ip::tcp::socket socket_;
    std::unique_ptr<TlsStream> tls_;
    NotedBlocks streamBlocks_;      // the stream's own large blocks...
    bool zeroPagesReturned_ = false;  // ...whose zero pages have gone back
    bool handshakeStarted_ = false;
    bool handshakeEnded_ = false;   // Asio's handshake has called back...
    std::error_code handshakeError_;  // ...with this
    bool handshakeDone_ = false;    // and Read has seen it succeed
    bool moreBuffered_ = false;     // the last read stopped before OpenSSL ran dry
    // Asio's stream has one buffer for what goes to the socket, shared by
    // its writes and by what a read must answer (an alert, a key update):
    // while a write is under way no read starts; it waits here.
    bool writeActive_ = false;
    std::function<void(const std::error_code&)> parkedRead_;
    // The write under way in TLS.
    const std::vector<std::string>* frames_ = nullptr;
    std::function<void(const std::error_code&)> written_;
    std::size_t nextFrame_ = 0;
    std::string chunk_;            // small frames joined into one record
    std::string_view current_;     // what the write is taking, from chunk_ or a frame
};

}  // namespace memotak

#include "SessionStream.h"

#include <sys/socket.h>

#include <openssl/ssl.h>

#include <system_error>

#include "TlsContext.h"

namespace memotak {

namespace {

constexpr unsigned char tlsHandshakeRecord = 0x16;
// The most a TLS record carries: small frames are joined up to this, so a
// burst of them costs one record and one system call, not one each.
constexpr std::size_t recordBytes = 16384;
// What a refused client may still have sent is read away, up to this, so
// that the close is a FIN after the answer and not a reset that could
// discard it.
constexpr std::size_t refusedDrainBytes = 64 * 1024;

bool WouldBlock(const std::error_code& error)
{
    return error == asio::error::would_block || error == asio::error::try_again;
}

// The peer's close_notify (eof) or its bare close (a truncated stream: a
// frame is whole or not by its ETX, so nothing is lost that was whole).
bool PeerClosed(const std::error_code& error)
{
    return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}

}  // namespace

SessionStream::SessionStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

SessionStream::~SessionStream() = default;

std::string SessionStream::Description() const
{
    if (tls_ == nullptr) return "plain";
    SSL* ssl = const_cast<TlsStream&>(*tls_).native_handle();
    return std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
}

SessionStream::Hello SessionStream::Sniff()
{
    unsigned char first = 0;
    std::error_code error;
    const std::size_t count = socket_.receive(asio::buffer(&first, 1), asio::socket_base::message_peek, error);
    if (!error && count == 1) return first == tlsHandshakeRecord ? Hello::Tls : Hello::Plain;
    if (WouldBlock(error) || error == asio::error::interrupted) return Hello::Undecided;
    return Hello::Ended;
}

bool SessionStream::StartTls(asio::ssl::context& context, std::string& failure)
{
    try {
        // Asio makes the stream with two buffers of a whole record each,
        // filled with zeros; which blocks they are is noted for
        // ReturnZeroPages.
        BlockWatch watch(streamBlocks_);
        tls_ = std::make_unique<TlsStream>(socket_, context);
    } catch (const std::system_error& error) {
        failure = TlsFailure(error.code());
        return false;
    }
    // An idle connection gives OpenSSL's record buffers back.
    SSL_set_mode(tls_->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    return true;
}

void SessionStream::WaitReadable(std::function<void(const std::error_code&)> handler)
{
    if (tls_ != nullptr && !handshakeDone_) {
        if (handshakeStarted_) return;  // one wait is the handshake's
        handshakeStarted_ = true;
        // The hello is still in the socket (it was only looked at): the
        // stream reads it itself. The connect time-out bounds the whole.
        tls_->async_handshake(asio::ssl::stream_base::server,
                              [this, handler = std::move(handler)](const std::error_code& error) {
                                  handshakeEnded_ = true;
                                  handshakeError_ = error;
                                  // Read tells the outcome, unless the
                                  // session is gone.
                                  handler(error == asio::error::operation_aborted ? error : std::error_code());
                              });
        return;
    }
    if (tls_ != nullptr && moreBuffered_) {
        // What OpenSSL holds already would wait for a wake-up that the
        // socket no longer gives.
        asio::post(socket_.get_executor(), [handler = std::move(handler)] { handler({}); });
        return;
    }
    if (tls_ != nullptr && writeActive_) {
        parkedRead_ = std::move(handler);
        return;
    }
    socket_.async_wait(asio::ip::tcp::socket::wait_read, std::move(handler));
}

SessionStream::Read SessionStream::ReadSome(std::span<char> buffer, std::size_t& count, std::string& failure)
{
    count = 0;
    std::error_code error;
    if (tls_ == nullptr) {
        count = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), error);
        if (WouldBlock(error)) return Read::Again;
        if (error == asio::error::eof) return Read::End;
        if (error) {
            failure = error.message();
            return Read::Failed;
        }
        return Read::Data;
    }
    if (!handshakeDone_) {
        if (!handshakeEnded_) return Read::Again;
        if (PeerClosed(handshakeError_)) return Read::End;
        if (handshakeError_) {
            failure = TlsFailure(handshakeError_);
            return Read::Failed;
        }
        handshakeDone_ = true;
        // The client's first frames may have come with its last handshake
        // bytes: they are read now, below, not at a wake-up.
    }
    if (writeActive_) return Read::Again;
    // A read takes every whole record there is, up to the buffer: one
    // wake-up for a burst of small frames, as a plain read would.
    moreBuffered_ = false;
    while (count < buffer.size()) {
        count += tls_->read_some(asio::buffer(buffer.data() + count, buffer.size() - count), error);
        if (error) break;
    }
    if (count > 0) {
        // Stopped by a full buffer, OpenSSL may hold more that the socket
        // will not announce again; stopped by the peer's close or a failure,
        // the next read must hear of it without a wake-up.
        moreBuffered_ = !WouldBlock(error);
        return Read::Data;
    }
    if (WouldBlock(error)) return Read::Again;
    if (PeerClosed(error)) return Read::End;
    failure = TlsFailure(error);
    return Read::Failed;
}

void SessionStream::ReturnZeroPages()
{
    if (tls_ == nullptr || !handshakeDone_ || zeroPagesReturned_) return;
    zeroPagesReturned_ = true;
    streamBlocks_.ReturnZeroPages();
}

bool SessionStream::HoldsPartialRecord() const
{
    if (tls_ == nullptr || !handshakeDone_ || moreBuffered_) return false;
    return SSL_has_pending(const_cast<TlsStream&>(*tls_).native_handle()) == 1;
}

void SessionStream::Write(const std::vector<std::string>& frames, std::function<void(const std::error_code&)> done)
{
    if (tls_ == nullptr) {
        std::vector<asio::const_buffer> buffers;
        buffers.reserve(frames.size());
        for (const std::string& frame : frames) buffers.push_back(asio::buffer(frame));
        asio::async_write(socket_, buffers,
                          [done = std::move(done)](const std::error_code& error, std::size_t) { done(error); });
        return;
    }
    frames_ = &frames;
    written_ = std::move(done);
    nextFrame_ = 0;
    current_ = {};
    // As with the plain socket, the end comes from the loop, never from
    // inside this call; a read that waits for the last write goes first.
    asio::post(socket_.get_executor(), [this] { WriteChunk(); });
}

bool SessionStream::NextChunk()
{
    chunk_.clear();
    const std::vector<std::string>& frames = *frames_;
    if (nextFrame_ == frames.size()) return false;
    if (frames[nextFrame_].size() >= recordBytes) {
        current_ = frames[nextFrame_++];
        return true;
    }
    while (nextFrame_ < frames.size() && chunk_.size() + frames[nextFrame_].size() <= recordBytes) {
        chunk_ += frames[nextFrame_++];
    }
    current_ = chunk_;
    return true;
}

void SessionStream::WriteChunk()
{
    if (!socket_.is_open()) return WriteEnded(asio::error::operation_aborted);
    if (!NextChunk()) return WriteEnded({});
    writeActive_ = true;
    asio::async_write(*tls_, asio::buffer(current_.data(), current_.size()),
                      [this](const std::error_code& error, std::size_t) {
                          writeActive_ = false;
                          if (error) return WriteEnded(error);
                          // A waiting read gets its turn between records.
                          if (parkedRead_) {
                              ReleaseParkedRead({});
                              asio::post(socket_.get_executor(), [this] { WriteChunk(); });
                              return;
                          }
                          WriteChunk();
                      });
}

void SessionStream::WriteEnded(const std::error_code& error)
{
    writeActive_ = false;
    // Nothing of a finished write stays behind on an idle connection.
    chunk_ = std::string();
    current_ = {};
    frames_ = nullptr;
    ReleaseParkedRead({});
    const auto done = std::move(written_);
    written_ = nullptr;
    if (done) done(error);
}

void SessionStream::ReleaseParkedRead(const std::error_code& error)
{
    if (!parkedRead_) return;
    asio::post(socket_.get_executor(), [handler = std::move(parkedRead_), error] { handler(error); });
    parkedRead_ = nullptr;
}

void SessionStream::RefuseWith(std::string_view frame)
{
    const int fd = socket_.native_handle();
    send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(fd, SHUT_WR);
    char scrap[4096];
    for (std::size_t drained = 0; drained < refusedDrainBytes;) {
        const ssize_t count = recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
        if (count <= 0) break;
        drained += static_cast<std::size_t>(count);
    }
}

void SessionStream::Close()
{
    // A close_notify if the socket takes it now, without waiting for the
    // client's (marked as come, so that the shutdown reads nothing); the
    // client learns of the close either way. Not in the middle of a write:
    // that write's record would be cut by it.
    if (tls_ != nullptr && handshakeDone_ && !writeActive_ && socket_.is_open()) {
        SSL_set_shutdown(tls_->native_handle(), SSL_RECEIVED_SHUTDOWN);
        std::error_code ignored;
        tls_->shutdown(ignored);
    }
    std::error_code ignored;
    socket_.close(ignored);
    ReleaseParkedRead(asio::error::operation_aborted);
}

}  // namespace memotak

#include "SessionStream.h"

#include <sys/socket.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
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

int Clamped(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

SessionStream::SessionStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

SessionStream::~SessionStream()
{
    if (ssl_ != nullptr) SSL_free(ssl_);
}

std::string SessionStream::Description() const
{
    if (ssl_ == nullptr) return "plain";
    return std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_);
}

SessionStream::Hello SessionStream::Sniff()
{
    unsigned char first = 0;
    const ssize_t count = recv(socket_.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (count == 1) return first == tlsHandshakeRecord ? Hello::Tls : Hello::Plain;
    if (count == 0) return Hello::Ended;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Hello::Undecided : Hello::Ended;
}

bool SessionStream::StartTls(SSL_CTX* context)
{
    ERR_clear_error();
    ssl_ = SSL_new(context);
    if (ssl_ == nullptr) return false;
    if (SSL_set_fd(ssl_, socket_.native_handle()) != 1) return false;
    SSL_set_accept_state(ssl_);
    return true;
}

void SessionStream::Wait(bool forWrite, std::function<void(const std::error_code&)> handler)
{
    socket_.async_wait(forWrite ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read,
                       std::move(handler));
}

void SessionStream::WaitReadable(std::function<void(const std::error_code&)> handler)
{
    // Records OpenSSL holds already would wait for a wake-up that the socket
    // no longer gives. (After a read that OpenSSL stopped for want of bytes,
    // what it holds is part of a record: only the socket can finish it.)
    if (ssl_ != nullptr && moreBuffered_) {
        asio::post(socket_.get_executor(), [handler = std::move(handler)] { handler({}); });
        return;
    }
    Wait(ssl_ != nullptr && readWantsWrite_, std::move(handler));
}

SessionStream::Read SessionStream::ReadSome(std::span<char> buffer, std::size_t& count, std::string& failure)
{
    count = 0;
    if (ssl_ == nullptr) {
        std::error_code error;
        count = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), error);
        if (error == asio::error::would_block || error == asio::error::try_again) return Read::Again;
        if (error == asio::error::eof) return Read::End;
        if (error) {
            failure = error.message();
            return Read::Failed;
        }
        return Read::Data;
    }
    ERR_clear_error();
    int result = 1;
    if (!handshakeDone_) {
        result = SSL_do_handshake(ssl_);
        if (result == 1) handshakeDone_ = true;
    }
    // The client's first frames may have come with its last handshake bytes.
    // A read takes every whole record there is, up to the buffer: one
    // wake-up for a burst of small frames, as a plain read would.
    moreBuffered_ = false;
    while (handshakeDone_ && count < buffer.size()) {
        result = SSL_read(ssl_, buffer.data() + count, Clamped(buffer.size() - count));
        if (result <= 0) break;
        count += static_cast<std::size_t>(result);
    }
    if (count > 0) {
        // Stopped by a full buffer, OpenSSL may hold more that the socket
        // will not announce again; stopped by the peer's close_notify or a
        // failure, the next read must hear of it without a wake-up.
        const int stop = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
        moreBuffered_ = stop != SSL_ERROR_WANT_READ && stop != SSL_ERROR_WANT_WRITE;
        readWantsWrite_ = stop == SSL_ERROR_WANT_WRITE;
        return Read::Data;
    }
    if (result > 0) return Read::Again;  // an empty buffer: nothing asked
    const int saved = errno;
    switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
        readWantsWrite_ = false;
        return Read::Again;
    case SSL_ERROR_WANT_WRITE:
        readWantsWrite_ = true;
        return Read::Again;
    case SSL_ERROR_ZERO_RETURN:
        return Read::End;
    case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0 && saved == 0) return Read::End;
        failure = ERR_peek_error() != 0 ? OpenSslReason() : std::strerror(saved);
        return Read::Failed;
    default:
        failure = OpenSslReason();
        return Read::Failed;
    }
}

void SessionStream::Write(const std::vector<std::string>& frames, std::function<void(const std::error_code&)> done)
{
    if (ssl_ == nullptr) {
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
    offset_ = 0;
    // As with the plain socket, the end comes from the loop, never from
    // inside this call.
    asio::post(socket_.get_executor(), [this] { WriteStep(); });
}

bool SessionStream::NextChunk()
{
    chunk_.clear();
    offset_ = 0;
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

void SessionStream::WriteStep()
{
    std::error_code error;
    for (;;) {
        if (!socket_.is_open()) {
            error = asio::error::operation_aborted;
            break;
        }
        if (offset_ == current_.size() && !NextChunk()) break;
        ERR_clear_error();
        const int result = SSL_write(ssl_, current_.data() + offset_, Clamped(current_.size() - offset_));
        if (result > 0) {
            offset_ += static_cast<std::size_t>(result);
            continue;
        }
        const int kind = SSL_get_error(ssl_, result);
        if (kind == SSL_ERROR_WANT_WRITE || kind == SSL_ERROR_WANT_READ) {
            Wait(kind == SSL_ERROR_WANT_WRITE, [this](const std::error_code& waited) {
                if (!waited) return WriteStep();
                const auto done = std::move(written_);
                written_ = nullptr;
                chunk_ = std::string();
                current_ = {};
                if (done) done(waited);
            });
            return;
        }
        ERR_clear_error();
        error = std::make_error_code(std::errc::connection_aborted);
        break;
    }
    // Nothing of a finished write stays behind on an idle connection.
    chunk_ = std::string();
    current_ = {};
    frames_ = nullptr;
    const auto done = std::move(written_);
    written_ = nullptr;
    if (done) done(error);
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
    // A close_notify if the socket takes it now; the client learns of the
    // close either way.
    if (ssl_ != nullptr && handshakeDone_ && socket_.is_open()) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
    std::error_code ignored;
    socket_.close(ignored);
}

}  // namespace memotak

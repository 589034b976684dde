/*
 * Carries one client connection from accept to close. Input is read on readiness into the host's
 * shared buffer, cut into frames at ETX, charged against a request allowance and handed to the
 * room; output arrives through Deliver, which queues it and keeps one gathered write under way.
 * Every pending wait or write holds a shared_ptr to the session, so a handler may run after Close
 * and has to look at closed_ first.
 */
#include "TcpSession.h"

#include <algorithm>
#include <utility>

#include "Protocol.h"

namespace memotak {

// The allowance starts full, so a new client may send a burst at once. tokensAt_ reads
// acceptedAt_, so the class has to declare acceptedAt_ first.
TcpSession::TcpSession(asio::ip::tcp::socket socket, std::string peerAddress, Context context)
    : socket_(std::move(socket)),
      peerAddress_(std::move(peerAddress)),
      context_(context),
      acceptedAt_(Clock::now()),
      tokens_(context.limits.requestBurst),
      tokensAt_(acceptedAt_)
{
}

// Needs a shared_ptr that already owns the session, which is why this is not done in the
// constructor. The room learns of the session before the first wait, so no frame can reach it from
// a stranger.
void TcpSession::Start()
{
    std::error_code ignored;
    socket_.non_blocking(true, ignored);
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    context_.room.Enter(shared_from_this(), peerAddress_);
    WaitForInput();
}

void TcpSession::WaitForInput()
{
    if (closed_) return;
    socket_.async_wait(asio::ip::tcp::socket::wait_read, [self = shared_from_this()](const std::error_code& error) {
        if (self->closed_) return;
        if (error) return self->Close(error.message());
        self->ReadAvailable();
    });
}

void TcpSession::ReadAvailable()
{
    std::vector<char>& buffer = context_.host.ReadBuffer();
    std::error_code error;
    const std::size_t count = socket_.read_some(asio::buffer(buffer), error);
    // Readiness is only a hint: a read that finds nothing goes back to waiting.
    if (error == asio::error::would_block || error == asio::error::try_again) return WaitForInput();
    if (error == asio::error::eof) return Close("");
    if (error) return Close(error.message());
    // One read per wake-up: the other connections get their turn before
    // this one reads again.
    Consume({buffer.data(), count});
    WaitForInput();
}

// ETX is not counted in a frame's length, and the limit itself is already too long. With a limit
// of 10 and 4 bytes in partial_, an ETX at index 5 makes a frame of 9 and passes; at index 6 it
// makes 10 and drops the client.
void TcpSession::Consume(std::string_view bytes)
{
    const std::size_t limit = context_.limits.frameBytes;
    while (!bytes.empty() && !closed_) {
        const std::size_t etx = bytes.find(wire::ETX);
        if (etx == std::string_view::npos) {
            if (partial_.size() + bytes.size() >= limit) {
                return Drop("a frame beyond " + std::to_string(limit) + " bytes");
            }
            // Set by the first piece only, so a client that trickles bytes cannot push the frame
            // timeout back.
            if (partial_.empty()) partialSince_ = Clock::now();
            partial_.append(bytes);
            return;
        }
        if (partial_.size() + etx >= limit) return Drop("a frame beyond " + std::to_string(limit) + " bytes");
        if (partial_.empty()) {
            if (!HandleFrame(bytes.substr(0, etx))) return;
        } else {
            // Released with the frame: an idle connection keeps no buffer.
            std::string frame = std::move(partial_);
            // A moved-from string has no guaranteed value, and partial_.empty() decides both here
            // and in CheckTimeouts.
            partial_ = std::string();
            frame.append(bytes.substr(0, etx));
            if (!HandleFrame(frame)) return;
        }
        bytes.remove_prefix(etx + 1);
    }
}

// False tells Consume to leave the rest of its bytes alone, because the session was closed here or
// by the room while it handled the frame.
bool TcpSession::HandleFrame(std::string_view frame)
{
    if (!TakeToken(Clock::now())) {
        Drop("more than " + std::to_string(static_cast<long>(context_.limits.requestsPerSecond)) +
             " requests per second");
        return false;
    }
    context_.room.HandleFrame(*this, frame);
    if (!context_.room.UserOf(*this).empty()) everConnected_ = true;
    return !closed_;
}

// Refills by elapsed time, capped at the burst, then takes one token. At 5 requests per second,
// 0.5 tokens and 0.3 s later give 2.0, leaving 1.0 after this frame. A rate of zero or less turns
// the limit off.
bool TcpSession::TakeToken(Clock::time_point now)
{
    const ServerLimits& limits = context_.limits;
    if (limits.requestsPerSecond <= 0) return true;
    const double elapsed = std::chrono::duration<double>(now - tokensAt_).count();
    tokensAt_ = now;
    tokens_ = std::min(limits.requestBurst, tokens_ + elapsed * limits.requestsPerSecond);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
}

void TcpSession::CheckTimeouts(Clock::time_point now)
{
    if (closed_) return;
    if (!everConnected_ && now - acceptedAt_ >= context_.limits.connectTimeout) {
        return Drop("no CONNECT within " + std::to_string(context_.limits.connectTimeout.count()) + " s");
    }
    if (!partial_.empty() && now - partialSince_ >= context_.limits.frameTimeout) {
        Drop("an unfinished frame for " + std::to_string(context_.limits.frameTimeout.count()) + " s");
    }
}

// held_ counts queued and in-flight bytes together: with a limit of 100 and 60 in flight, a frame
// of 50 drops the client although the outbox is empty.
void TcpSession::Deliver(std::string frame)
{
    if (closed_) return;
    held_ += frame.size();
    if (held_ > context_.limits.outputBytes) {
        return Drop("it holds more than " + std::to_string(context_.limits.outputBytes) + " bytes unread");
    }
    outbox_.push_back(std::move(frame));
    if (!writing_) WriteNext();
}

// The buffers point into the strings of inFlight_, so it must stay untouched until Written; frames
// delivered meanwhile gather in outbox_ for the next write.
void TcpSession::WriteNext()
{
    writing_ = true;
    inFlight_.assign(std::make_move_iterator(outbox_.begin()), std::make_move_iterator(outbox_.end()));
    outbox_.clear();
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(inFlight_.size());
    for (const std::string& frame : inFlight_) buffers.push_back(asio::buffer(frame));
    asio::async_write(socket_, buffers, [self = shared_from_this()](const std::error_code& error, std::size_t) {
        self->Written(error);
    });
}

void TcpSession::Written(const std::error_code& error)
{
    for (const std::string& frame : inFlight_) held_ -= frame.size();
    inFlight_.clear();
    writing_ = false;
    if (closed_) return;
    if (error) return Close(error.message());
    if (!outbox_.empty()) WriteNext();
    context_.room.ContinueReplay(*this);
}

void TcpSession::Drop(const std::string& reason)
{
    if (closed_) return;
    ++context_.stats.connectionsDropped;
    // Copied before Close, which makes the room let go of the session.
    const std::string user(context_.room.UserOf(*this));
    context_.events.Info("dropped " + peerAddress_ + (user.empty() ? "" : " (" + user + ")") + ": " + reason);
    Close(reason);
}

void TcpSession::Close(std::string_view reason)
{
    if (closed_) return;
    // Set before anything else, so that a Close or Deliver coming back from the room or the host
    // does nothing. inFlight_ is not cleared below, since a cancelled write may refer to it until
    // its handler has run.
    closed_ = true;
    if (!reason.empty()) context_.events.Debug("closed " + peerAddress_ + ": " + std::string(reason));
    context_.room.Leave(*this);
    std::error_code ignored;
    socket_.close(ignored);
    outbox_.clear();
    context_.host.Forget(shared_from_this());
}

}  // namespace memotak

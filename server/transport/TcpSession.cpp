#include "TcpSession.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "Protocol.h"

namespace memotak {

namespace {

// After the idle time, a probe every 10 s; six unanswered ones end it.
constexpr int keepaliveInterval = 10;
constexpr int keepaliveProbes = 6;
// What a plain client hears where TLS is required: its program shows an
// ERROR frame's text.
constexpr const char* tlsRequiredText = "This server needs an encrypted connection. Install the current Memotak.";

}  // namespace

TcpSession::TcpSession(asio::ip::tcp::socket socket, std::string peerAddress, Context context)
    : stream_(std::move(socket)),
      peerAddress_(std::move(peerAddress)),
      context_(context),
      acceptedAt_(context.now()),
      input_(context.signOn.mode == SignOnMode::None ? context.limits.frameBytes
                                                       : std::max(context.limits.frameBytes, signOnFrameBytes))
{
}

void TcpSession::Start()
{
    std::error_code ignored;
    asio::ip::tcp::socket& socket = stream_.socket();
    socket.non_blocking(true, ignored);
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    SetSocketOptions();
    context_.room.Enter(shared_from_this(), peerAddress_);
    WaitForInput();
}

void TcpSession::SetSocketOptions()
{
    const ServerLimits& limits = context_.limits;
    const int fd = stream_.socket().native_handle();
    // A fixed send buffer instead of the kernel's autotuning (up to megabytes
    // per socket): the output cap then bounds nearly all that a reader that
    // does not read can pin, in the server and in the kernel.
    if (limits.sendBufferBytes != 0) {
        const int bytes = static_cast<int>(limits.sendBufferBytes);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    // A client that vanished without a word (a pulled cable, a crashed
    // machine) is found by the kernel's probes instead of holding its
    // session for ever.
    if (limits.keepaliveIdle.count() > 0) {
        const int on = 1;
        const int idle = static_cast<int>(limits.keepaliveIdle.count());
        const int interval = std::min(idle, keepaliveInterval);
        const int probes = keepaliveProbes;
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    }
}

void TcpSession::WaitForInput()
{
    if (closed_ || marked_ || finishing_) return;
    stream_.WaitReadable([self = shared_from_this()](const std::error_code& error) {
        if (self->closed_) return;
        if (error) return self->Close(error.message());
        self->ReadAvailable();
    });
}

void TcpSession::ReadAvailable()
{
    if (!sniffed_ && !Sniff()) return;
    std::vector<char>& buffer = context_.host.ReadBuffer();
    std::size_t count = 0;
    std::string failure;
    const bool wasOpen = stream_.open();
    const SessionStream::Read read = stream_.ReadSome(buffer, count, failure);
    if (!wasOpen && stream_.open()) Encrypted();
    // An unfinished TLS record waits no longer than an unfinished frame.
    const bool recordWaiting = stream_.HoldsPartialRecord();
    if (recordWaiting && !recordWaiting_) recordSince_ = context_.now();
    recordWaiting_ = recordWaiting;
    switch (read) {
    case SessionStream::Read::Again:
        return WaitForInput();
    case SessionStream::Read::End:
        return Close("");
    case SessionStream::Read::Failed:
        if (!wasOpen) return Drop("TLS handshake failed (" + failure + ")");
        return Close(failure);
    case SessionStream::Read::Data:
        break;
    }
    // One read per wake-up: the other connections get their turn before
    // this one reads again.
    Consume({buffer.data(), count});
    WaitForInput();
}

// Decides from the first byte, once, whether this connection is plain or
// TLS; false when it must wait for that byte or has been closed.
bool TcpSession::Sniff()
{
    const TlsContext& tls = context_.tls;
    if (!tls.enabled()) {
        sniffed_ = true;
        return true;
    }
    switch (stream_.Sniff()) {
    case SessionStream::Hello::Undecided:
        WaitForInput();
        return false;
    case SessionStream::Hello::Ended:
        Close("");
        return false;
    case SessionStream::Hello::Plain:
        sniffed_ = true;
        // Sign-on is only over TLS: a session in clear could be taken over.
        if (tls.mode() != TlsMode::Required && context_.signOn.mode == SignOnMode::None) return true;
        // An old client shows the server's ERROR text to its user.
        stream_.RefuseWith(wire::BuildErrorFrame(tlsRequiredText));
        Drop("a plain connection where TLS is required");
        return false;
    case SessionStream::Hello::Tls:
        sniffed_ = true;
        if (!context_.host.TakeHandshake(peerAddress_)) {
            Drop("more than " + std::to_string(static_cast<long>(context_.limits.tlsHandshakesPerMinute)) +
                 " TLS handshakes a minute from its address");
            return false;
        }
        if (std::string failure; !stream_.StartTls(tls.get(), failure)) {
            Drop("cannot start TLS (" + failure + ")");
            return false;
        }
        return true;
    }
    return false;
}

void TcpSession::Encrypted()
{
    context_.events.Debug("TLS handshake with " + peerAddress_ + " done (" + stream_.Description() + ")");
    ++context_.stats.connectionsTls;
    if (!outbox_.empty() && !writing_) WriteNext();
}

void TcpSession::Consume(std::string_view bytes)
{
    const bool waiting = input_.HasPartial();
    const std::uint64_t begun = input_.partialsBegun();
    const FrameSplitter::Result result =
        input_.Feed(bytes, [this](std::string_view frame) { return HandleFrame(frame); });
    if (result == FrameSplitter::Result::TooLong) {
        return Drop("a frame beyond " + std::to_string(input_.limit()) + " bytes");
    }
    if (input_.HasPartial() && !MayBeLong(input_.partial())) {
        return Drop("a frame beyond " + std::to_string(context_.limits.frameBytes) + " bytes");
    }
    // The frame time-out counts from the first byte of the unfinished frame.
    if (input_.HasPartial() && (!waiting || input_.partialsBegun() != begun)) partialSince_ = context_.now();
}

// Only a SIGNON frame before CONNECT may pass the usual bound.
bool TcpSession::MayBeLong(std::string_view frame) const
{
    if (frame.size() < context_.limits.frameBytes) return true;
    constexpr std::string_view signOn = "\x02SIGNON\n";
    return !everConnected_ && frame.substr(0, std::min(frame.size(), signOn.size())) ==
                                  signOn.substr(0, std::min(frame.size(), signOn.size()));
}

bool TcpSession::HandleFrame(std::string_view frame)
{
    if (marked_ || finishing_) return false;
    if (!MayBeLong(frame)) {
        Drop("a frame beyond " + std::to_string(context_.limits.frameBytes) + " bytes");
        return false;
    }
    const ServerLimits& limits = context_.limits;
    const double now = std::chrono::duration<double>(context_.now().time_since_epoch()).count();
    if (!requests_.Take(now, limits.requestsPerSecond, limits.requestBurst)) {
        Drop("more than " + std::to_string(static_cast<long>(context_.limits.requestsPerSecond)) +
             " requests per second");
        return false;
    }
    context_.room.HandleFrame(*this, frame);
    if (!everConnected_ && !context_.room.UserOf(*this).empty()) {
        everConnected_ = true;
        input_.SetLimit(context_.limits.frameBytes);
        // Which desks have moved to TLS, for the administrator switching
        // the office over.
        if (stream_.encrypted()) {
            std::string line = "'";
            line.append(context_.room.UserOf(*this)).append("' logged on from ").append(peerAddress_);
            line.append(" over TLS (").append(stream_.Description()).append(")");
            context_.events.Info(line);
        }
    }
    return !closed_ && !marked_ && !finishing_;
}

void TcpSession::CheckTimeouts(Clock::time_point now)
{
    if (closed_) return;
    // Once a second, as the time-outs: a TLS connection that has lived to
    // here gives back its stream's pages that hold nothing.
    stream_.ReturnZeroPages();
    if (!everConnected_ && now - acceptedAt_ >= context_.limits.connectTimeout) {
        if (!stream_.open()) {
            return Drop("no TLS handshake within " + std::to_string(context_.limits.connectTimeout.count()) + " s");
        }
        return Drop("no CONNECT within " + std::to_string(context_.limits.connectTimeout.count()) + " s");
    }
    if (recordWaiting_ && now - recordSince_ >= context_.limits.frameTimeout) {
        return Drop("an unfinished TLS record for " + std::to_string(context_.limits.frameTimeout.count()) + " s");
    }
    if (input_.HasPartial() && now - partialSince_ >= context_.limits.frameTimeout) {
        Drop("an unfinished frame for " + std::to_string(context_.limits.frameTimeout.count()) + " s");
    }
}

void TcpSession::Deliver(std::string frame)
{
    if (closed_ || marked_ || finishing_) return;
    if (held_ + frame.size() > context_.limits.outputBytes) {
        return DropAtTurnEnd("it holds more than " + std::to_string(context_.limits.outputBytes) + " bytes unread");
    }
    held_ += frame.size();
    outbox_.push_back(std::move(frame));
    if (!writing_ && !outputHeld_) WriteNext();
}

void TcpSession::Release()
{
    outputHeld_ = false;
    if (!closed_ && !writing_ && !outbox_.empty()) WriteNext();
    FinishIfWritten();
}

void TcpSession::Finish(std::string_view reason)
{
    if (closed_ || finishing_) return;
    finishing_ = true;
    finishReason_ = reason;
    FinishIfWritten();
}

void TcpSession::FinishIfWritten()
{
    if (!finishing_ || closed_ || writing_ || outputHeld_ || !outbox_.empty()) return;
    // Posted: the room may be in the middle of its handler for this session.
    asio::post(stream_.socket().get_executor(), [self = shared_from_this()] {
        if (!self->closed_) self->Drop(self->finishReason_);
    });
}

void TcpSession::WriteNext()
{
    // Before its handshake a TLS session keeps its frames.
    if (!stream_.open()) return;
    writing_ = true;
    inFlight_.assign(std::make_move_iterator(outbox_.begin()), std::make_move_iterator(outbox_.end()));
    outbox_.clear();
    stream_.Write(inFlight_, [self = shared_from_this()](const std::error_code& error) { self->Written(error); });
}

void TcpSession::Written(const std::error_code& error)
{
    for (const std::string& frame : inFlight_) held_ -= frame.size();
    inFlight_.clear();
    writing_ = false;
    if (closed_) return;
    if (error) return Close(error.message());
    if (!outbox_.empty() && !outputHeld_) WriteNext();
    if (finishing_) return FinishIfWritten();
    if (!marked_) context_.room.ContinueReplay(*this);
}

void TcpSession::Drop(const std::string& reason)
{
    if (closed_) return;
    ++context_.stats.connectionsDropped;
    const std::string user(context_.room.UserOf(*this));
    context_.events.Info("dropped " + peerAddress_ + (user.empty() ? "" : " (" + user + ")") + ": " + reason);
    Close(reason);
}

void TcpSession::DropAtTurnEnd(std::string reason)
{
    // The room may be walking its lists: the session stays in them, taking
    // nothing more, until the handlers that are ready now have run.
    if (marked_) return;
    marked_ = true;
    asio::post(stream_.socket().get_executor(), [self = shared_from_this(), reason = std::move(reason)] { self->Drop(reason); });
}

void TcpSession::Close(std::string_view reason)
{
    if (closed_) return;
    closed_ = true;
    if (!reason.empty()) context_.events.Debug("closed " + peerAddress_ + ": " + std::string(reason));
    context_.room.Leave(*this);
    if (stream_.encrypted() && stream_.open()) --context_.stats.connectionsTls;
    stream_.Close();
    outbox_.clear();
    context_.host.Forget(shared_from_this());
}

}  // namespace memotak

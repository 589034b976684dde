// One client's TCP connection: cuts its bytes into frames for the room and
// writes the room's frames back. Reads go through the listener's one shared
// buffer, so an idle connection holds no buffer at all; an unfinished frame
// is kept, growing with the frame up to its limit. The socket's own send
// buffer is capped and keepalive is on, so that what the kernel holds for a
// reader that does not read stays small and a peer that vanished goes.
// With TLS on, the client's first byte says whether it speaks TLS or plain
// frames (SessionStream); nothing reaches the room before the handshake.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "EventLog.h"
#include "FrameSplitter.h"
#include "MessageRoom.h"
#include "Participant.h"
#include "RateBucket.h"
#include "ServerConfig.h"
#include "ServerStats.h"
#include "SessionHost.h"
#include "SessionStream.h"
#include "TlsContext.h"

namespace memotak {

class TcpSession : public Participant, public std::enable_shared_from_this<TcpSession> {
public:
    using Clock = std::chrono::steady_clock;

    struct Context {
        MessageRoom& room;
        SessionHost& host;
        const ServerLimits& limits;
        EventLog& events;
        ServerStats& stats;
        const std::function<Clock::time_point()>& now;  // the steady clock, or a test's
        const TlsContext& tls;
        const SignOnSettings& signOn;
    };
    // A SIGNON frame before CONNECT may carry a domain's large ticket.
    static constexpr std::size_t signOnFrameBytes = 96 * 1024;

    TcpSession(asio::ip::tcp::socket socket, std::string peerAddress, Context context);

    void Start();
    // Drops the connection when it has waited too long for CONNECT or for
    // the end of a frame; an encrypted one gives back its stream's unused
    // pages (SessionStream::ReturnZeroPages). Called once a second.
    void CheckTimeouts(Clock::time_point now);

    void Deliver(std::string frame) override;
    void Close(std::string_view reason) override;
    void Finish(std::string_view reason) override;
    void Hold() override { outputHeld_ = true; }
    void Release() override;
    std::size_t HeldBytes() const override { return held_; }
    bool closed() const { return closed_; }
    const std::string& PeerAddress() const { return peerAddress_; }

private:
    void WaitForInput();
    void ReadAvailable();
    bool Sniff();
    void Encrypted();
    void SetSocketOptions();
    void Consume(std::string_view bytes);
    bool HandleFrame(std::string_view frame);
    bool MayBeLong(std::string_view frame) const;
    void FinishIfWritten();
    void WriteNext();
    void Written(const std::error_code& error);
    void Drop(const std::string& reason);
    void DropAtTurnEnd(std::string reason);

    SessionStream stream_;
    std::string peerAddress_;
    Context context_;
    Clock::time_point acceptedAt_;
    Clock::time_point partialSince_;
    FrameSplitter input_;
    std::deque<std::string> outbox_;   // frames not yet handed to the socket
    std::vector<std::string> inFlight_;
    std::size_t held_ = 0;             // bytes in outbox_ and inFlight_
    bool writing_ = false;
    bool outputHeld_ = false;          // the room holds the output back until its commit
    bool closed_ = false;
    bool marked_ = false;              // to be dropped at the end of the turn
    bool finishing_ = false;           // to be closed once its output is written
    std::string finishReason_;
    bool everConnected_ = false;
    RateBucket requests_;              // the request rate
    bool sniffed_ = false;             // the first byte has said plain or TLS
    bool recordWaiting_ = false;       // OpenSSL holds an unfinished record...
    Clock::time_point recordSince_;    // ...since then
};

}  // namespace memotak

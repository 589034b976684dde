// CServerSocket: the client's one connection to the message server.
//
// It connects (and re-connects, driven by the main window's timer, to the
// addresses of the server's name in turn, CHostResolver), greets
// the server with CONNECT once per connection, sends the user's requests in
// order through a queue that the socket drains as it takes data, cuts the
// received bytes into frames and hands what they say to its owner through
// IServerEvents. It knows no window of the program.
//
// When the settings ask for encryption, every connection is TLS (a
// CTlsChannel between the frames and the socket): the connection counts as
// made, and CONNECT goes out, only once the handshake is done, the
// server's certificate has passed its check and the sign-on
// (CSignOnExchange) has proved who the user is, or the server has said it
// wants no proof. A refused server (its certificate, the sign-on, or its
// refusal of the log-on) is told to the owner once per kind of refusal until
// a log-on passes, and tried again every second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "AsyncSocket.h"
#include "FrameAssembler.h"
#include "HostResolver.h"
#include "Protocol.h"
#include "ServerEvents.h"
#include "SignOnExchange.h"
#include "SignOnSecrets.h"
#include "String.h"
#include "TlsChannel.h"

// How the connection is protected, from the settings.
struct ConnectionSecurity {
    // TLS, or plain frames.
    bool encrypted = false;
    // The pinned SHA-256 fingerprint of the server's certificate as the
    // administrator wrote it; empty: the machine's trust store decides.
    std::string pinnedCertificate;
    // The server's Kerberos service principal; empty: "memotak/" and the
    // server's name as configured.
    std::string servicePrincipal;
    // Where the first-use secrets are kept (under HKEY_CURRENT_USER).
    std::string secretsKey = CSignOnSecrets::defaultKey;
};

class CServerSocket : public CAsyncSocket, private ISignOnPeer {
public:
    // `events` hears of the messages, errors and failed reads; may be null.
    // `security` says whether it is TLS and what the server's certificate
    // must be; `lookup` finds the addresses of the server's name (off this
    // thread).
    explicit CServerSocket(IServerEvents* events = nullptr, ConnectionSecurity security = {},
                           CHostResolver::LookupFunction lookup = CHostResolver::SystemLookup);

    // 0 once a user-list request has gone out, 1 once a reply has arrived.
    int userListReady = 0;
    // 1 while the connection to the server is established (for TLS: the
    // server has passed its check).
    int connected = 0;
    // 1 while the established connection is encrypted.
    int encrypted = 0;
    // 1 while the user is signed on (the server asked for a proof and took
    // it), and the name the server took.
    int signedOn = 0;
    CString signedOnName;
    // The local user's log-on name, read once: it names the user in every
    // request.
    CString userName;
    // Body of the latest user-list reply.
    CString userList;

    // An attempt that has had no answer by this many calls of TryConnect
    // (the main window's ticks) gives way to the next address: a server
    // whose machine has gone answers nothing, and the system would hold the
    // attempt for some twenty seconds.
    static constexpr int attemptTicks = 5;

    // Starts a connection attempt, or re-creates the socket after a drop.
    // `host` is a dotted IPv4 or IPv6 address or a name; a name is looked
    // up in the background, and the attempt starts once its addresses are
    // known. Each attempt tries the next address of the name.
    void TryConnect(const char* host, UINT port);
    // The requests of the windows, each framed here: a message for
    // `recipient`, the deletion of message `id`, the list of users (which
    // sets `userListReady` to 0 until the reply). False when the request is
    // refused because the connection is down; it is then dropped.
    bool SendMessageTo(std::string_view recipient, std::string_view text);
    bool DeleteMessage(std::int32_t id);
    bool RequestUserList();
    // Frames one request of any kind and sends it, behind CONNECT and any
    // request still waiting for the socket; what the typed requests above
    // do. False, and dropped, when the connection is down.
    bool SendRequest(wire::RequestKind kind, std::string_view first = {}, std::string_view second = {});
    // Interprets one received frame (the bytes before its ETX).
    void HandleFrame(std::string_view frame);
    // A reader (a compose dialog) starts or stops waiting for a user list.
    // When one arrives every waiting reader is told, with the whole list,
    // and stops waiting; the slot is emptied once a reader has had it.
    void AddUserListReader(IUserListReader& reader);
    void RemoveUserListReader(IUserListReader& reader);
    int UserListReaders() const { return static_cast<int>(userListReaders_.size()); }
    // What a user-list reply does: stores `list`, sets `userListReady` and
    // tells the waiting readers.
    void DeliverUserList(std::string_view list);
    // True once CONNECT has gone out on the present connection.
    bool Greeted() const { return greeted_; }
    // True while the sign-on runs (after the handshake, before CONNECT).
    bool SigningOn() const { return signOn_.Active(); }
    // Requests waiting for the socket to take them.
    std::size_t QueuedRequests() const { return outgoing_.size(); }
    // Received bytes that do not form a whole frame yet.
    std::size_t WaitingBytes() const { return receiveBuffer_.Pending(); }
    // The addresses of the server's name and the one tried next.
    const CHostResolver& Addresses() const { return resolver_; }

    // Timer ticks (TryConnect calls) a TLS handshake may take before the
    // connection is given up.
    static constexpr int handshakeTicks = 10;

protected:
    void OnReceive(int error) override;
    void OnSend(int error) override;
    void OnConnect(int error) override;
    void OnClose(int error) override;

private:
    void DropConnection();
    // Starts an attempt on the resolver's present address; an address that
    // cannot even be tried (a family this computer lacks) gives way to the
    // next one at once. A failure is reported through OnConnect.
    void Attempt();
    void OnLookedUp(int error);
    // Queues a frame for the wire, encrypted when the connection is; false
    // (and the connection dropped) when it cannot be encrypted.
    bool Queue(std::string frame);
    // TLS: the bytes read go through the handshake, then through the
    // channel into the frames.
    void ReceiveEncrypted();
    // Hands every decrypted byte on to the frames; false when the
    // connection was dropped meanwhile.
    bool DeliverPlaintext();
    void OnEstablished();
    // The server is refused: the owner hears of a new kind of refusal, the
    // connection goes and the next tick tries again.
    void Refuse(const TlsFailure& failure);
    void Refuse(const std::string& key, const std::string& text, bool fromServer);
    // Tells the owner of a refusal (the server's own text, or the
    // program's), unless it is the one told last.
    void Tell(const std::string& key, const std::string& text, bool fromServer);
    // A log-on has passed: every refusal and notice is news again.
    void ForgetRefusals();

    void SendSignOnFrame(std::string frame) override;
    void SignedOn(const std::string& mechanism, const std::string& name) override;
    void SignOnRefused(const std::string& key, const std::string& text, bool fromServer) override;
    void SignOnNotice(const std::string& key, const std::string& text) override;
    // Hands the socket what it takes of the queue, oldest first.
    void Flush();
    std::string BuildFrame(wire::RequestKind kind, std::string_view first = {}, std::string_view second = {}) const;

    IServerEvents* const events_;
    const ConnectionSecurity security_;
    // The server's name as last asked for: the certificate must carry it.
    std::string host_;
    // Its port, as last asked for: the first-use secret is the server's.
    unsigned short port_ = 0;
    CTlsChannel tls_;
    bool handshaking_ = false;
    int handshakeTicksLeft_ = 0;
    // The refusal last told, by its key; empty once a log-on has passed
    // (the server sent something else first, or the connection ended
    // without a refusal).
    std::string lastRefusal_;
    // The server's refusals and the notices (a secret that could not be
    // kept, ...) told, by their keys, forgotten with the refusal; the oldest
    // goes past this many.
    static constexpr std::size_t maxToldOnce = 16;
    std::vector<std::string> toldOnce_;
    // This connection's first frame after CONNECT was an ERROR: the server
    // refused the log-on.
    bool refusedAtLogOn_ = false;
    std::size_t framesAfterGreeting_ = 0;
    // Counts the connections dropped, so a handler can tell that the one it
    // handled a frame of has gone.
    unsigned connectionNumber_ = 0;
    const CSignOnSecrets secrets_;
    CSignOnExchange signOn_;
    // The computer's name, read once: CONNECT carries it.
    const CString computerName_;
    std::vector<IUserListReader*> userListReaders_;
    bool greeted_ = false;
    // A user list holds every user of the office in one frame, so frames of
    // up to 64 KiB are taken; a peer that fills this without an ETX is
    // dropped.
    wire::FrameAssembler<65536> receiveBuffer_;
    std::deque<std::string> outgoing_;
    std::size_t sentOfFirst_ = 0;  // bytes of the oldest request already sent
    // True from the start of an attempt until OnConnect reports it, and
    // how many ticks it has waited.
    bool attempting_ = false;
    int ticksWaited_ = 0;
    // Declared last: it goes first, and waits for a lookup under way.
    CHostResolver resolver_;
};

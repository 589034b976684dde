// CTlsChannel: TLS for the connection to the message server, made by the
// system's own Schannel through SSPI, with the server's certificate checked
// here (Schannel is asked to leave that to the program, since not every
// Schannel checks it).
//
// The channel owns no socket. It takes the bytes that arrive into a fixed
// buffer of its own (FreeSpace, Commit), hands back what must be sent
// (TakeOutput, Encrypt), and works through what it holds: the handshake
// (Handshake) and then the records (TakePlaintext). Everything the server
// sends is hostile: a record larger than the buffer, a handshake that does
// not end, a renegotiation or a token Schannel refuses ends the channel
// with a failure, and each call works through at most what one read brought.
//
// Re-entrance: the owner may run a nested message loop between two calls
// of TakePlaintext (a frame it handles shows a box), in which the same
// owner reads and decrypts again. The channel keeps all its state in
// itself, never on a caller's stack, so such nested calls leave it
// consistent; a view from TakePlaintext lives until the next call.
#pragma once

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <windows.h>
#include <security.h>
#include <schannel.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// An SSPI handle (credentials, a security context) and its release.
template <SECURITY_STATUS(SEC_ENTRY* Release)(PSecHandle)>
class UniqueSecHandle {
public:
    UniqueSecHandle() = default;
    ~UniqueSecHandle() { Reset(); }
    UniqueSecHandle(const UniqueSecHandle&) = delete;
    UniqueSecHandle& operator=(const UniqueSecHandle&) = delete;

    // The handle to fill or pass; null while there is none.
    PSecHandle Get() { return owned_ ? &handle_ : nullptr; }
    // For the call that makes the handle; Adopt once it has succeeded.
    PSecHandle Out() { return &handle_; }
    void Adopt() { owned_ = true; }
    explicit operator bool() const { return owned_; }

    void Reset()
    {
        if (owned_) Release(&handle_);
        owned_ = false;
        handle_ = SecHandle{};
    }

private:
    SecHandle handle_{};
    bool owned_ = false;
};

using UniqueCredentials = UniqueSecHandle<&::FreeCredentialsHandle>;
using UniqueSecurityContext = UniqueSecHandle<&::DeleteSecurityContext>;

// Why an encrypted connection was not made. The user is told once per kind.
enum class TlsProblem {
    None,
    // The certificate does not lead to an authority this computer trusts.
    Untrusted,
    // The certificate is not made out to the server's name.
    WrongName,
    // The certificate has expired, or is not valid yet.
    Expired,
    // The certificate is not the one pinned by its fingerprint.
    PinMismatch,
    // The pinned fingerprint in the settings is no fingerprint.
    BadPin,
    // No TLS handshake came about (a server without encryption, a broken
    // or hostile peer, a handshake that does not end).
    Handshake,
};

struct TlsFailure {
    TlsProblem problem = TlsProblem::None;
    // What exactly, for the user: a fingerprint, a reason, a code.
    std::string detail;
};

// The user's words for a failure with the server `host`.
std::string DescribeTlsFailure(const TlsFailure& failure, std::string_view host);

// The machine's chain engine, made ready before the first check of a chain
// needs it. The engine is made at the first chain of a run and reads the
// machine's certificate stores then: a tenth of a second and more (under
// Wine its Root store takes in the host's whole CA bundle), which would
// hold up the program's first connection by as much. When the settings ask
// for a checked chain, the program has it made on a thread of its own as it
// starts, while its windows and the connection are being made: the thread
// builds one chain on the machine's engine, for a certificate of its own
// that nothing trusts, and ends. It calls only the system's certificate
// functions (made to be called from any thread), touches nothing of the
// program's and posts nothing: its end is all it says. The first check of a
// chain waits for that end (Await), which comes no later than the engine
// the check would otherwise make itself.
class CTrustWarmUp {
public:
    CTrustWarmUp() = default;
    // Waits for the thread: it does not run on into the program's end.
    ~CTrustWarmUp();
    CTrustWarmUp(const CTrustWarmUp&) = delete;
    CTrustWarmUp& operator=(const CTrustWarmUp&) = delete;

    // Starts the thread, once a run; nothing happens when it cannot start
    // (the first check makes the engine, as without it).
    void Start();
    // Until the thread of the run has ended; at once when none runs.
    static void Await();

private:
    static unsigned __stdcall Run(void*);
};

class CTlsChannel {
public:
    // One whole TLS record (5 bytes of header, up to 16 KiB of data and
    // 2 KiB of expansion) and the start of the next fit.
    static constexpr std::size_t capacity = 32768;
    // A handshake that takes more tokens than this is no honest one.
    static constexpr int maxHandshakeCalls = 32;

    CTlsChannel() = default;
    CTlsChannel(const CTlsChannel&) = delete;
    CTlsChannel& operator=(const CTlsChannel&) = delete;

    // Starts a handshake with the server `host`, whose certificate must
    // carry that name and lead to a root of the machine's trust store, or,
    // when `pin` is not empty, have the SHA-256 fingerprint it names. The
    // first token waits in TakeOutput. False (Failure says why) when
    // Schannel cannot start one.
    bool Start(const std::string& host, const std::string& pin);
    // Ends the channel and forgets everything, ready for the next Start.
    void Reset();

    // Room for bytes from the socket, and how many went there.
    std::span<char> FreeSpace();
    void Commit(std::size_t count);

    enum class Step { NeedMore, Established, Failed };
    // Works through the handshake tokens received; the reply waits in
    // TakeOutput. Established once the handshake is done and the server's
    // certificate has passed the check; Failed when either fails.
    Step Handshake();

    struct Read {
        enum class Kind { Data, NeedMore, Closed, Failed } kind;
        std::string_view data;
    };
    // Up to `most` bytes of decrypted data (most > 0), decrypting the next
    // record when none wait. Closed when the server ended the stream.
    Read TakePlaintext(std::size_t most);

    // `plain` as records for the wire; nothing when Schannel refuses.
    std::optional<std::string> Encrypt(std::string_view plain);
    // Handshake bytes to be sent, in order; empties them.
    std::string TakeOutput();

    bool Established() const { return established_; }
    const TlsFailure& Failure() const { return failure_; }

private:
    bool Fail(TlsProblem problem, std::string detail);
    // The check of the server's certificate once the handshake is done.
    bool CheckServer();
    bool TakeToken(SecBuffer& token);

    UniqueCredentials credentials_;
    UniqueSecurityContext context_;
    std::string host_;
    std::string pin_;
    std::string output_;
    SecPkgContext_StreamSizes sizes_{};
    TlsFailure failure_;
    bool established_ = false;
    int handshakeCalls_ = 0;

    char buffer_[capacity];
    std::size_t plainBegin_ = 0;   // decrypted bytes not yet taken
    std::size_t plainEnd_ = 0;
    std::size_t cipherBegin_ = 0;  // received bytes not yet worked through
    std::size_t end_ = 0;
};

// CSignOnExchange: the client's side of the sign-on before CONNECT, over a
// connection whose server has passed the certificate check (the frames are
// those of wire/SignOn.h):
//
//   HELLO with the mechanisms this client can do; the server's USE picks
//   one. "none": nothing to prove. "kerberos": the user's ticket through
//   SSPI (CKerberosClient) to the server's service principal, KERBEROS and
//   MORE until DONE, whose final token proves the server. "first-use": the
//   secret this user keeps for the server (CSignOnSecrets), or none the
//   first time; DONE hands a new one, kept at once in place of the old.
//   A server that does not answer HELLO at all (the previous release) is
//   taken as one without sign-on once helloPatience has passed.
//
// The exchange tells its peer (the connection) what to send and how it
// ended: signed on (the proven name), or refused, with the user's text and
// a key that is the same for the same refusal, so that the connection tells
// the user once however often it retries. Everything the server sends is
// hostile: a token or secret that is no Base64 or too large, a step out of
// order, more rounds than an honest Kerberos takes, all end the exchange.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "KerberosClient.h"
#include "SignOnSecrets.h"

// The key of a refusal in the server's own words (an ERROR frame's text).
std::string ServerRefusalKey(std::string_view text);

class ISignOnPeer {
public:
    // A frame for the server, in order behind those before.
    virtual void SendSignOnFrame(std::string frame) = 0;
    // The exchange is over: `mechanism` ("kerberos", "first-use"; empty when
    // the server wants none) proved `name`. CONNECT may go.
    virtual void SignedOn(const std::string& mechanism, const std::string& name) = 0;
    // The sign-on failed: the connection goes. `key` names the refusal
    // (the same key for the same refusal), `text` is the user's;
    // `fromServer` when it is the server's own ERROR text.
    virtual void SignOnRefused(const std::string& key, const std::string& text, bool fromServer) = 0;
    // Something the user must know that does not stop the sign-on (a secret
    // that could not be kept): told once per key.
    virtual void SignOnNotice(const std::string& key, const std::string& text) = 0;

protected:
    ~ISignOnPeer() = default;
};

class CSignOnExchange {
public:
    // How long a server may leave HELLO unanswered before it counts as one
    // of the previous release, which knows no sign-on (milliseconds).
    static constexpr unsigned long helloPatience = 5000;
    // How long the rest of the exchange may take, the ticket's fetch from
    // the domain controller included (milliseconds).
    static constexpr unsigned long signOnPatience = 20000;
    // Kerberos tokens the client sends on one connection; Kerberos itself
    // needs one.
    static constexpr int maxKerberosRounds = 4;
    // The largest token or secret taken from the server, decoded.
    static constexpr std::size_t maxServerToken = 65536;
    static constexpr std::size_t maxSecretBytes = 1024;

    // `servicePrincipal`: the Kerberos principal of the server; empty:
    // "memotak/" and the server's name as configured.
    CSignOnExchange(ISignOnPeer& peer, std::string servicePrincipal, const CSignOnSecrets& secrets);

    // Starts the exchange with the server `host`:`port` for `user`: HELLO.
    void Begin(const std::string& host, unsigned short port, const std::string& user);
    // True from Begin until the exchange has ended, either way.
    bool Active() const { return state_ != State::Idle; }
    // A frame the server sent while the exchange is active (the bytes
    // before its ETX): a SIGNON step, or an ERROR that refuses.
    void OnFrame(std::string_view frame);
    // The main window's tick: a server that keeps the exchange waiting
    // too long is given up (or, before USE, taken as the previous release).
    void Tick();
    // The connection went while the exchange was active: forgets it, and
    // tells the peer (a notice) when the domain's silence was to blame.
    void ConnectionLost();
    // Forgets the exchange; a Kerberos step under way ends unheard.
    void Reset();

    // The principal asked for on the server `host`.
    std::string PrincipalFor(const std::string& host) const;

private:
    enum class State { Idle, AwaitUse, KerberosStep, AwaitKerberosAnswer, KerberosFinal, AwaitFirstUseDone };

    void OnSignOnStep(std::string_view frame);
    void OnUse(std::string_view mechanism);
    void OnKerberosStep(const CKerberosClient::Result& result);
    void OnFirstUseDone(std::string_view name, std::string_view secret);
    void Finish(const char* mechanism, std::string name);
    // Ends the exchange and tells the peer; nothing of the exchange is
    // touched after, since the peer drops the connection.
    void Refuse(const std::string& key, const std::string& text, bool fromServer = false);
    void Broken(const std::string& what);
    // The start of every refusal's text, and the end.
    std::string Lead() const;

    ISignOnPeer& peer_;
    const std::string servicePrincipal_;
    const CSignOnSecrets& secrets_;
    CKerberosClient kerberos_;

    State state_ = State::Idle;
    std::string host_;
    unsigned short port_ = 0;
    std::string user_;
    std::string principal_;
    // When the present wait began (GetTickCount64).
    unsigned long long since_ = 0;
    int rounds_ = 0;
    // The Kerberos context needs nothing more of the server.
    bool contextComplete_ = false;
    std::string doneName_;
};

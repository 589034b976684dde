/*
 * Proves the user to the server between the TLS handshake and CONNECT, as a state machine that
 * moves on received frames, Kerberos results and timer ticks. Begin sends HELLO, OnFrame routes
 * the server's steps to OnSignOnStep, and Windows's answers come back through OnKerberosStep,
 * which sends the next token or ends the exchange. state_ decides which step is acceptable and
 * since_ dates the present wait, so both are set before control passes to the peer or to Kerberos.
 * Success leaves through Finish and failure through Refuse; both return to Idle before the peer
 * hears of it.
 */
#include "SignOnExchange.h"

#include <windows.h>
#define SECURITY_WIN32
#include <security.h>

#include <cstdio>
#include <utility>

#include "Base64.h"
#include "Protocol.h"
#include "SignOn.h"

namespace {

// SSPI errors are negative as a long; the cast to unsigned prints them as Windows documents them,
// so SEC_E_NO_CREDENTIALS gives "0x8009030E". That is ten characters and the terminator, within
// the sixteen of the buffer.
std::string Hex(long value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
    return text;
}

constexpr const char* tryingOn = "\n\nMemotak goes on trying.";

}  // namespace

// The prefix keeps the server's words apart from this program's own "signon:" keys. A text of 600
// bytes gives a key of 7 + 512 = 519 bytes, and two texts that differ only after byte 512 count as
// the same refusal.
std::string ServerRefusalKey(std::string_view text)
{
    // The refusals remembered stay small whatever the server sends.
    return "server:" + std::string(text.substr(0, 512));
}

// `secrets` and `peer` are held by reference and must outlive the exchange. The callback captures
// `this`, so the object must stay at its address while a Kerberos step can still report.
CSignOnExchange::CSignOnExchange(ISignOnPeer& peer, std::string servicePrincipal, const CSignOnSecrets& secrets)
    : peer_(peer),
      servicePrincipal_(std::move(servicePrincipal)),
      secrets_(secrets),
      kerberos_([this](const CKerberosClient::Result& result) { OnKerberosStep(result); })
{
}

std::string CSignOnExchange::PrincipalFor(const std::string& host) const
{
    return servicePrincipal_.empty() ? "memotak/" + host : servicePrincipal_;
}

std::string CSignOnExchange::Lead() const
{
    return "Memotak cannot sign you on to the server \"" + host_ + "\": ";
}

// Reset comes first so that rounds and a completed context from an earlier connection do not count
// against this one. HELLO goes out last: whatever the peer does while sending, it finds the
// exchange fully set up.
void CSignOnExchange::Begin(const std::string& host, unsigned short port, const std::string& user)
{
    Reset();
    host_ = host;
    port_ = port;
    user_ = user;
    principal_ = PrincipalFor(host);
    state_ = State::AwaitUse;
    since_ = ::GetTickCount64();
    const std::string mechanisms = std::string(wire::signOnKerberos) + " " + std::string(wire::signOnFirstUse);
    peer_.SendSignOnFrame(wire::BuildSignOnFrame(wire::SignOnStep::Hello, mechanisms));
}

// The host, port, user, principal and since_ are left as they were; ConnectionLost still builds
// its text from the host and principal after calling this.
void CSignOnExchange::Reset()
{
    kerberos_.Reset();
    state_ = State::Idle;
    rounds_ = 0;
    contextComplete_ = false;
    doneName_.clear();
}

// since_ starts anew with each step, so the limits apply to a single wait and not to the sum of
// them. Before USE, 5 seconds of silence count as a server without sign-on; in the later states 20
// seconds end in a refusal.
void CSignOnExchange::Tick()
{
    if (state_ == State::Idle) return;
    const unsigned long long waited = ::GetTickCount64() - since_;
    if (state_ == State::AwaitUse) {
        // A server of the previous release reads HELLO as a frame it does
        // not know and waits for CONNECT.
        if (waited >= helloPatience) Finish("", {});
        return;
    }
    if (waited < signOnPatience) return;
    // In this state the client is waiting for Windows to produce a token, so the text speaks of
    // the domain controller and not of the server.
    if (state_ == State::KerberosStep) {
        Refuse("signon:domain-silent", Lead() + "no domain controller answered Windows's request for a ticket to \"" +
                                           principal_ + "\" in time." + tryingOn);
        return;
    }
    Refuse("signon:stalled", Lead() + "the server did not finish the sign-on." + tryingOn);
}

void CSignOnExchange::ConnectionLost()
{
    // A server that gives up while the domain controller is being asked
    // waited for the ticket too: the user hears why.
    const bool waitingForDomain = state_ == State::KerberosStep && ::GetTickCount64() - since_ >= helloPatience;
    // The question about the domain has to be settled before this call, which sets the state to
    // Idle. A connection lost 3 seconds into a Kerberos step passes without a word, one lost after
    // 7 seconds gives the notice.
    Reset();
    if (waitingForDomain) {
        peer_.SignOnNotice("signon:domain-silent", Lead() +
                                                       "no domain controller answered Windows's request for a "
                                                       "ticket to \"" + principal_ + "\" in time." + tryingOn);
    }
}

void CSignOnExchange::OnFrame(std::string_view frame)
{
    if (state_ == State::Idle) return;
    const wire::ServerFrame parsed = wire::ParseServerFrame(frame);
    switch (parsed.kind) {
    case wire::ServerFrame::Kind::Error: {
        // The server refuses (and closes): its own words, told once.
        const std::string text(parsed.errorText);
        Refuse(ServerRefusalKey(text), text, true);
        return;
    }
    case wire::ServerFrame::Kind::SignOn:
        OnSignOnStep(frame);
        return;
    case wire::ServerFrame::Kind::Message:
    case wire::ServerFrame::Kind::UserList:
    case wire::ServerFrame::Kind::Ignored:
        // Nothing is delivered before the log-on.
        return;
    }
}

// Each cause shares one key, so a peer that tells by key treats a second protocol error with
// another `what` as the same refusal. The exchange is Idle afterwards, and callers must return at
// once.
void CSignOnExchange::Broken(const std::string& what)
{
    Refuse("signon:broken", Lead() + "its sign-on went wrong (" + what + ")." + tryingOn);
}

// A step that fits the present state returns from its case; one that does not breaks out of the
// switch to the refusal at the end. A MORE that arrives while USE is still awaited, for example,
// ends as "a step out of order".
void CSignOnExchange::OnSignOnStep(std::string_view frame)
{
    const std::optional<wire::SignOnFrame> step = wire::ParseSignOnFrame(frame);
    if (!step) return Broken("a step this Memotak does not know");
    switch (step->step) {
    case wire::SignOnStep::Use:
        if (state_ != State::AwaitUse) break;
        return OnUse(step->first);
    case wire::SignOnStep::More: {
        // Once Windows has reported the context complete there is nothing left to feed a further
        // token to, so MORE is then out of order.
        if (state_ != State::AwaitKerberosAnswer || contextComplete_) break;
        std::optional<std::vector<std::uint8_t>> token = DecodeBase64(step->first, maxServerToken);
        if (!token || token->empty()) return Broken("the server's Kerberos token is not one");
        // The state must change before Continue is called, because OnKerberosStep drops results
        // that arrive in any state but KerberosStep and KerberosFinal.
        state_ = State::KerberosStep;
        since_ = ::GetTickCount64();
        if (!kerberos_.Continue(std::move(*token))) return Broken("Kerberos could not go on");
        return;
    }
    case wire::SignOnStep::Done:
        if (step->first.empty()) return Broken("the server named nobody");
        if (state_ == State::AwaitFirstUseDone) return OnFirstUseDone(step->first, step->second);
        if (state_ != State::AwaitKerberosAnswer) break;
        if (step->second.empty() || contextComplete_) {
            // The connection's server is proven by its certificate; a
            // Kerberos that needs no answer of the server is done.
            return Finish(wire::signOnKerberos.data(), std::string(step->first));
        } else {
            std::optional<std::vector<std::uint8_t>> token = DecodeBase64(step->second, maxServerToken);
            if (!token || token->empty()) return Broken("the server's last Kerberos token is not one");
            // The name is held back here until Windows has accepted the server's last token;
            // OnKerberosStep then passes it to Finish. A refusal clears it through Reset.
            doneName_ = std::string(step->first);
            state_ = State::KerberosFinal;
            since_ = ::GetTickCount64();
            if (!kerberos_.Continue(std::move(*token))) return Broken("Kerberos could not go on");
            return;
        }
    // These are the steps the client itself sends; coming from the server they are out of order.
    case wire::SignOnStep::Hello:
    case wire::SignOnStep::Kerberos:
    case wire::SignOnStep::FirstUse:
        break;
    }
    Broken("a step out of order");
}

// Reached only from AwaitUse, so the mechanism is chosen once per exchange. Restarting since_
// gives the chosen mechanism its own 20 seconds, whatever part of the 5 for HELLO was used.
void CSignOnExchange::OnUse(std::string_view mechanism)
{
    since_ = ::GetTickCount64();
    if (mechanism == wire::signOnNone) return Finish("", {});
    if (mechanism == wire::signOnKerberos) {
        state_ = State::KerberosStep;
        if (!kerberos_.Start(principal_)) {
            Refuse("signon:kerberos-start", Lead() + "Kerberos could not be started." + tryingOn);
        }
        return;
    }
    if (mechanism == wire::signOnFirstUse) {
        const CSignOnSecrets::Read kept = secrets_.Find(host_, port_, user_);
        if (kept.kind == CSignOnSecrets::Read::Kind::Unreadable) {
            // Without it the server takes the name only once the
            // administrator has released it: the user must know.
            peer_.SignOnNotice("signon:secret-unreadable",
                               "The sign-on secret that this computer keeps for you (\"" + user_ +
                                   "\") on the server \"" + host_ + "\" cannot be read (error " +
                                   std::to_string(kept.error) +
                                   "). If the server refuses you, ask your administrator to release your name "
                                   "(memotak-server users --reset " + user_ + ").");
        }
        // A secret that is absent and one that is unreadable both go out as an empty field; the
        // notice above is the sole difference between them.
        const std::string secret =
            kept.kind == CSignOnSecrets::Read::Kind::Secret ? EncodeBase64(kept.secret) : std::string();
        state_ = State::AwaitFirstUseDone;
        peer_.SendSignOnFrame(wire::BuildSignOnFrame(wire::SignOnStep::FirstUse, user_, secret));
        return;
    }
    // The cut at 40 bytes bounds how much of the server's text reaches the user's message. The key
    // leaves the name out, so another unknown mechanism is the same refusal.
    const std::string named(mechanism.substr(0, 40));
    Refuse("signon:mechanism", Lead() + "the server asks for a kind of sign-on that this Memotak cannot do (\"" +
                                   named + "\"). Install the current Memotak." + tryingOn);
}

// Receives the outcome of both Start and Continue. In KerberosStep a success yields a token for
// the server; in KerberosFinal it must complete the context, and nothing more is sent.
void CSignOnExchange::OnKerberosStep(const CKerberosClient::Result& result)
{
    if (state_ != State::KerberosStep && state_ != State::KerberosFinal) return;
    const bool final = state_ == State::KerberosFinal;
    if (result.status == SEC_E_OK || result.status == SEC_I_CONTINUE_NEEDED) {
        if (final) {
            // The server's last token had to complete the context.
            if (result.status != SEC_E_OK) {
                Refuse("signon:server-proof", Lead() + "it did not prove that it is the service \"" + principal_ +
                                                  "\" (its Kerberos answer does not complete the sign-on)." + tryingOn);
                return;
            }
            return Finish(wire::signOnKerberos.data(), std::move(doneName_));
        }
        // With a limit of 4, the fourth token is still sent and a fifth ends the exchange. The
        // final step has returned above and is not counted.
        if (++rounds_ > maxKerberosRounds) return Broken("more Kerberos rounds than any sign-on takes");
        contextComplete_ = result.status == SEC_E_OK;
        state_ = State::AwaitKerberosAnswer;
        since_ = ::GetTickCount64();
        peer_.SendSignOnFrame(wire::BuildSignOnFrame(wire::SignOnStep::Kerberos, EncodeBase64(result.token)));
        return;
    }
    const long status = result.status;
    const std::string code = " (" + Hex(status) + ")";
    // A failure here concerns the server's token, not the user's ticket, so it is answered before
    // the switch, whose advice is about tickets, clocks and the domain.
    if (final) {
        Refuse("signon:server-proof", Lead() + "it did not prove that it is the service \"" + principal_ +
                                          "\": Windows refused its Kerberos answer" + code + "." + tryingOn);
        return;
    }
    // Each cause has its own key, so that a change of cause, say from the clock to an unreachable
    // domain, is news to the user.
    switch (status) {
    case SEC_E_NO_CREDENTIALS:
    case SEC_E_NO_KERB_KEY:
        Refuse("signon:no-ticket", Lead() + "Windows holds no Kerberos ticket for you" + code +
                                       ". Log on to Windows with your domain account (or log off and on again "
                                       "once the domain can be reached); your administrator can help." +
                                       tryingOn);
        return;
    case SEC_E_TARGET_UNKNOWN:
    case SEC_E_INTERNAL_ERROR:
        // Wine's Kerberos says "internal error" for a principal the realm
        // does not hold.
        Refuse("signon:unknown-principal",
               Lead() + "the domain does not know the server's service principal \"" + principal_ +
                   "\", or no domain controller could be asked about it" + code +
                   ". Ask your administrator to register that principal for the server (setspn or ktpass), or to "
                   "set the principal that Memotak asks for (ServicePrincipal)." + tryingOn);
        return;
    case SEC_E_NO_AUTHENTICATING_AUTHORITY:
        Refuse("signon:no-authority", Lead() + "no domain controller could be reached for a ticket to \"" +
                                          principal_ + "\"" + code + ". Check this computer's network." + tryingOn);
        return;
    case SEC_E_TIME_SKEW:
        Refuse("signon:clock", Lead() + "this computer's clock differs too much from the domain's" + code +
                                   ". Set the clock right, or ask your administrator." + tryingOn);
        return;
    default:
        // The status is part of the key, which makes two different unlisted codes two refusals.
        // The credentials flag changes the wording alone.
        Refuse("signon:kerberos:" + Hex(status),
               Lead() + "Windows's Kerberos refused the sign-on to \"" + principal_ + "\"" + code +
                   (result.credentials ? " when it was asked for your credentials" : "") +
                   ". Ask your administrator." + tryingOn);
        return;
    }
}

// The new secret is stored under the same host, port and user that OnUse looks it up by. A failed
// store costs a notice and not the sign-on, since the server has already sent DONE.
void CSignOnExchange::OnFirstUseDone(std::string_view name, std::string_view secret)
{
    std::optional<std::vector<std::uint8_t>> fresh = DecodeBase64(secret, maxSecretBytes);
    if (!fresh || fresh->empty()) return Broken("the server's new secret is not one");
    // Kept at once: the server already holds it as the one issued last.
    if (const unsigned long error = secrets_.Store(host_, port_, user_, *fresh); error != 0) {
        peer_.SignOnNotice("signon:secret-not-kept",
                           "The server \"" + host_ + "\" gave this computer a new sign-on secret for you (\"" +
                               user_ + "\"), but it could not be kept (error " + std::to_string(error) +
                               "). Memotak is signed on for now; a later sign-on may be refused. If it is, ask "
                               "your administrator to release your name (memotak-server users --reset " +
                               user_ + ").");
    }
    Finish(wire::signOnFirstUse.data(), std::string(name));
}

// `mechanism` must be a null-terminated string and not null, as a std::string is built from it for
// the peer. Reset runs first, so Active() is already false when SignedOn lets CONNECT go.
void CSignOnExchange::Finish(const char* mechanism, std::string name)
{
    const std::string proven = std::move(name);
    Reset();
    peer_.SignedOn(mechanism, proven);
}

// Because the state is Idle before the peer is told, a ConnectionLost that follows from its
// dropping the connection adds no second message. `key` and `text` must not refer to doneName_,
// which Reset clears.
void CSignOnExchange::Refuse(const std::string& key, const std::string& text, bool fromServer)
{
    Reset();
    peer_.SignOnRefused(key, text, fromServer);
}

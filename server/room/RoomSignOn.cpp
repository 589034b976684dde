// The sign-on exchange before CONNECT (the frames: wire/SignOn.h). The
// transport lets only encrypted connections reach a room with sign-on on;
// here each session proves a name once, by Kerberos or by its first-use
// secret, and its CONNECT may then carry that name alone. A refusal is an
// ERROR frame, after which the connection ends.
#include <algorithm>

#include "AdminMark.h"
#include "Base64.h"
#include "MessageRoom.h"
#include "RoomCommon.h"
#include "SignOn.h"
#include "SignOnSecret.h"

namespace memotak {

using namespace room_rules;

namespace {

// The largest token a domain's ticket makes (a user in many groups).
constexpr std::size_t maxKerberosTokenBytes = 72 * 1024;

std::string_view MechanismOf(SignOnMode mode)
{
    switch (mode) {
    case SignOnMode::Kerberos: return wire::signOnKerberos;
    case SignOnMode::FirstUse: return wire::signOnFirstUse;
    case SignOnMode::None: break;
    }
    return wire::signOnNone;
}

bool SameIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

std::optional<std::string> MessageRoom::SignOnForLog(std::string_view frame, bool withEtx)
{
    constexpr std::string_view start = "\x02SIGNON\n";
    if (frame.substr(0, start.size()) != start) return std::nullopt;
    if (withEtx && !frame.empty()) frame.remove_suffix(1);
    // A ticket or a secret in the log would let whoever reads it sign on.
    const auto hidden = [](std::string_view field) {
        return field.empty() ? std::string() : "[" + std::to_string(field.size()) + " bytes not logged]";
    };
    std::string shown;
    if (const auto parsed = wire::ParseSignOnFrame(frame)) {
        const bool tokenFirst = parsed->step == wire::SignOnStep::Kerberos || parsed->step == wire::SignOnStep::More;
        shown = wire::BuildSignOnFrame(parsed->step, tokenFirst ? hidden(parsed->first) : std::string(parsed->first),
                                       hidden(parsed->second));
        shown.pop_back();
    } else {
        shown = std::string(start) + hidden(frame.substr(start.size()));
    }
    if (withEtx) shown.push_back(wire::ETX);
    return shown;
}

void MessageRoom::RefuseSignOn(Session& session, std::string_view why, const std::string& detail)
{
    session.signOn = SignOnStage::Over;
    session.kerberos.reset();
    const auto participant = session.participant.lock();
    if (!participant) return;
    Send(*participant, wire::BuildErrorFrame(why));
    services_.events.Info("sign-on refused from " + session.address + ": " + detail);
    participant->Finish("sign-on refused");
}

bool MessageRoom::TakeSignOnAttempt(Session& session, std::string_view mechanism)
{
    // An accept costs the server far more than the client's token costs it.
    const double perMinute = config_.limits.signOnsPerMinute;
    if (addresses_[session.address].signOns.Take(services_.clock(), PerSecond(perMinute), perMinute)) return true;
    RefuseSignOn(session, "Too many sign-ons from this computer: try again in a minute",
                 std::string(mechanism) + ": more than " + Count(perMinute) + " a minute from its address");
    return false;
}

void MessageRoom::HandleSignOn(Session& session, std::string_view frame)
{
    const auto participant = session.participant.lock();
    if (!participant) return;
    const SignOnMode mode = config_.signOn.mode;
    if (session.signOn == SignOnStage::Over) return;
    const auto parsed = wire::ParseSignOnFrame(frame);
    if (mode == SignOnMode::None) {
        // A client that asks is told to go on with CONNECT; anything else
        // of the exchange means nothing here.
        if (parsed && parsed->step == wire::SignOnStep::Hello && session.signOn == SignOnStage::Start &&
            session.user.empty()) {
            Send(*participant, wire::BuildSignOnFrame(wire::SignOnStep::Use, wire::signOnNone));
            // Which desks could sign on, for the administrator switching the office over.
            constexpr std::size_t shown = 40;
            session.canSignOn = std::string(parsed->first.substr(0, shown));
            std::replace_if(session.canSignOn.begin(), session.canSignOn.end(),
                            [](char c) { return IsControl(static_cast<unsigned char>(c)); }, '?');
            if (session.canSignOn.empty()) session.canSignOn = "?";
        }
        session.signOn = SignOnStage::Over;
        return;
    }
    const std::string_view mechanism = MechanismOf(mode);
    if (!parsed) return RefuseSignOn(session, "Sign-on refused: a step this server does not know", "an unknown step");
    if (++session.signOnRounds > maxSignOnRounds) {
        return RefuseSignOn(session, "Sign-on refused: too many steps",
                            std::string(mechanism) + ": more than " + std::to_string(maxSignOnRounds) + " steps");
    }
    switch (parsed->step) {
    case wire::SignOnStep::Hello:
        if (session.signOn != SignOnStage::Start) break;
        return SignOnHello(session, parsed->first);
    case wire::SignOnStep::Kerberos:
        if (mode != SignOnMode::Kerberos ||
            (session.signOn != SignOnStage::Chosen && session.signOn != SignOnStage::Kerberos)) {
            break;
        }
        return SignOnKerberos(session, parsed->first);
    case wire::SignOnStep::FirstUse:
        if (mode != SignOnMode::FirstUse || session.signOn != SignOnStage::Chosen) break;
        return SignOnFirstUse(session, parsed->first, parsed->second);
    case wire::SignOnStep::Use:
    case wire::SignOnStep::More:
    case wire::SignOnStep::Done:
        break;
    }
    // One sign-on per connection, its steps in their order.
    RefuseSignOn(session, "Sign-on refused: a step out of order", std::string(mechanism) + ": a step out of order");
}

void MessageRoom::SignOnHello(Session& session, std::string_view mechanisms)
{
    const std::string_view mechanism = MechanismOf(config_.signOn.mode);
    if (!wire::NamesMechanism(mechanisms, mechanism)) {
        return RefuseSignOn(session, signOnNeeded, "the client cannot do " + std::string(mechanism));
    }
    session.signOn = SignOnStage::Chosen;
    if (const auto participant = session.participant.lock()) {
        Send(*participant, wire::BuildSignOnFrame(wire::SignOnStep::Use, mechanism));
    }
}

void MessageRoom::SignOnKerberos(Session& session, std::string_view token)
{
    const KerberosCredentials* credentials = services_.kerberos;
    if (credentials == nullptr) return RefuseSignOn(session, "Sign-on refused: the server has no keytab", "kerberos: no keytab");
    if (session.signOn == SignOnStage::Chosen && !TakeSignOnAttempt(session, wire::signOnKerberos)) return;
    const auto bytes = DecodeBase64(token, maxKerberosTokenBytes);
    if (!bytes || bytes->empty()) {
        return RefuseSignOn(session, "Sign-on refused: the Kerberos token is damaged", "kerberos: a token not in Base64");
    }
    if (!session.kerberos) session.kerberos = std::make_unique<KerberosExchange>();
    session.signOn = SignOnStage::Kerberos;
    const KerberosExchange::Step step = session.kerberos->Accept(*credentials, *bytes);
    const auto participant = session.participant.lock();
    if (!participant) return;
    switch (step.status) {
    case KerberosExchange::Status::Failed:
        return RefuseSignOn(session, "Sign-on refused: the server cannot accept this computer's Kerberos ticket",
                            "kerberos: [" + step.failure + "]");
    case KerberosExchange::Status::More:
        Send(*participant, wire::BuildSignOnFrame(wire::SignOnStep::More, EncodeBase64(step.token)));
        return;
    case KerberosExchange::Status::Done:
        break;
    }
    session.kerberos.reset();
    std::string why;
    const auto principal = SplitPrincipal(step.principal, why);
    if (!principal) {
        return RefuseSignOn(session, "Sign-on refused: " + step.principal + " is not a user's principal",
                            "kerberos: " + Quoted(step.principal) + ": " + why);
    }
    const std::vector<std::string>& realms =
        config_.signOn.realms.empty() ? credentials->realms() : config_.signOn.realms;
    if (std::find(realms.begin(), realms.end(), principal->realm) == realms.end()) {
        return RefuseSignOn(session, "Sign-on refused: users of " + principal->realm + " may not log on to this server",
                            "kerberos: " + Quoted(step.principal) + ": a realm not allowed");
    }
    // The name a CONNECT may carry. A user the directory already holds
    // under another case of the same letters is that user: Windows' names
    // are the same whatever their case.
    std::string name = principal->user;
    if (Find(name) == nullptr) {
        for (const auto& [existing, user] : directory_.users()) {
            if (SameIgnoringAsciiCase(existing, name)) {
                name = existing;
                break;
            }
        }
    }
    if (!IsCarriableName(name) || BearsAdministratorMark(name)) {
        return RefuseSignOn(session, "Sign-on refused: " + step.principal + " cannot be a user's name here",
                            "kerberos: " + Quoted(step.principal) + ": not a name the clients can carry");
    }
    session.signOn = SignOnStage::Done;
    session.signedOnAs = name;
    services_.events.Info("signed on " + Quoted(name) + " from " + session.address + " by kerberos as " +
                          Quoted(step.principal));
    Send(*participant, wire::BuildSignOnFrame(wire::SignOnStep::Done, name, EncodeBase64(step.token)));
}

void MessageRoom::SignOnFirstUse(Session& session, std::string_view name, std::string_view secret)
{
    if (!TakeSignOnAttempt(session, wire::signOnFirstUse)) return;
    const auto participant = session.participant.lock();
    if (!participant) return;
    const std::string who = Quoted(name) + " by first-use";
    // The rules of a CONNECT: the address rules, and a new name's rules
    // and rates; the user is made now, so that its binding has a place.
    if (!MayLogOn(session, name)) {
        session.signOn = SignOnStage::Over;
        services_.events.Info("sign-on refused from " + session.address + ": " + who + ": its name not allowed");
        participant->Finish("sign-on refused");
        return;
    }
    User* user = Find(name);
    if (user == nullptr) {
        user = MakeUser(session, name);
        if (user == nullptr) {
            session.signOn = SignOnStage::Over;
            participant->Finish("sign-on refused");
            return;
        }
    }
    const std::int64_t now = services_.clock();
    const double perHour = config_.limits.signOnFailuresPerHour;
    const auto record = services_.store.LoadSignOn(name);
    if (!record) {
        services_.events.Error("cannot read the sign-on of " + Quoted(name) + ": " + services_.store.lastError());
        return RefuseSignOn(session, "Not signed on: the server cannot read its user directory", who + ": not read");
    }
    const auto presented = DecodeBase64(secret, 2 * signOnSecretBytes);
    const std::string presentedHash = presented && !presented->empty() ? HashSignOnSecret(*presented) : std::string();
    SignOnRecord next;
    next.mechanism = std::string(wire::signOnFirstUse);
    const bool bound = !record->current.empty() || !record->issued.empty();
    if (!bound) {
        // Not bound (new, released, or from before first use): this client
        // takes the name, whatever it brings.
        next.current = presentedHash;
    } else if (SameSecretHash(presentedHash, record->current)) {
        next.current = record->current;
    } else if (SameSecretHash(presentedHash, record->issued)) {
        // The client stored the last secret given: that one is current now,
        // and every older one is refused.
        next.current = record->issued;
    } else {
        // Counted only against wrong secrets, and only after the secret was
        // looked at: the owner's right secret gets in however many wrong
        // ones others sent in its name, so nobody locks a user out by
        // guessing (32 random bytes are not guessed anyway).
        if (!user->signOnFailures.Take(now, perHour / hour, perHour)) {
            return RefuseSignOn(session, "Too many failed sign-ons for " + std::string(name) + ": try again later",
                                who + ": more than " + Count(perHour) + " failed an hour");
        }
        const std::string named(name);
        return RefuseSignOn(session,
                            "This computer cannot sign on as " + named + ": the name belongs to another computer. "
                            "If " + named + " has moved to this computer, the administrator releases the name "
                            "(memotak-server users --reset " + named + ")",
                            who + ": " + (presentedHash.empty() ? "no secret" : "a wrong or old secret"));
    }
    const std::vector<std::uint8_t> fresh = MakeSignOnSecret();
    next.issued = fresh.empty() ? std::string() : HashSignOnSecret(fresh);
    if (next.issued.empty()) {
        services_.events.Error("cannot make a first-use secret: the random generator failed");
        return RefuseSignOn(session, "Not signed on: the server cannot make a secret", who + ": no secret made");
    }
    // Durable before the client hears of it: a client that stored a secret
    // the server lost would be locked out.
    if (!services_.store.SaveSignOn(name, next) || !CommitNow()) {
        services_.events.Error("cannot store the sign-on of " + Quoted(name) + ": " + services_.store.lastError());
        if (services_.store.TurnLost()) FailTurn();
        return RefuseSignOn(session, directoryNotStored, who + ": not stored");
    }
    session.signOn = SignOnStage::Done;
    session.signedOnAs = std::string(name);
    services_.events.Info("signed on " + Quoted(name) + " from " + session.address + " by first-use" +
                          (bound ? "" : ", which binds the name"));
    Send(*participant, wire::BuildSignOnFrame(wire::SignOnStep::Done, name, EncodeBase64(fresh)));
}

void MessageRoom::ConnectSignedOn(Session& session, std::string_view name)
{
    if (session.signOn != SignOnStage::Done) {
        // A client of today's protocol shows this text to its user.
        return RefuseSignOn(session, signOnNeeded, "a CONNECT without sign-on");
    }
    const bool kerberos = config_.signOn.mode == SignOnMode::Kerberos;
    const bool same = kerberos ? SameIgnoringAsciiCase(name, session.signedOnAs) : name == session.signedOnAs;
    if (!same) {
        return RefuseSignOn(session, "Signed on as " + session.signedOnAs + "; cannot log on as " + std::string(name),
                            Quoted(session.signedOnAs) + " asked for " + Quoted(name));
    }
    const std::string proven = session.signedOnAs;
    Connect(session, proven);
    if (kerberos && session.user == proven) NoteSignOn(proven, wire::signOnKerberos);
}

void MessageRoom::NoteSignOn(std::string_view name, std::string_view mechanism)
{
    // For the administrator's list; the first-use secrets stay as they are.
    auto record = services_.store.LoadSignOn(name);
    if (!record || record->mechanism == mechanism) return;
    record->mechanism = std::string(mechanism);
    if (!services_.store.SaveSignOn(name, *record)) {
        services_.events.Warning("cannot note how " + Quoted(name) + " signs on: " + services_.store.lastError());
        if (services_.store.TurnLost()) FailTurn();
    }
}

MessageRoom::AdminResult MessageRoom::ResetSignOn(std::string_view name)
{
    if (Find(name) == nullptr) return {std::string(noSuchUser), {}};
    const auto record = services_.store.LoadSignOn(name);
    if (!record) return {"Not read: the server cannot read its user directory", {}};
    const bool bound = !record->current.empty() || !record->issued.empty();
    if (!services_.store.SaveSignOn(name, {}) || !CommitNow()) {
        services_.events.Error("cannot release the sign-on of " + Quoted(name) + ": " + services_.store.lastError());
        if (services_.store.TurnLost()) FailTurn();
        return {"Not released: the server cannot write its user directory", {}};
    }
    // The failures counted against the old binding go with it: the new
    // computer, which may have tried in vain until now, signs on at once.
    if (User* user = Find(name)) user->signOnFailures = RateBucket{};
    services_.events.Info("sign-on of " + Quoted(name) + " released by the administrator");
    return {{}, bound ? "released " + std::string(name) + ": its next sign-on binds the name afresh"
                      : std::string(name) + " was not bound; its next sign-on binds it"};
}

}  // namespace memotak

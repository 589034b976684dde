// Sign-on against the real server: Kerberos with a throw-away realm on
// loopback (tools/krb5_realm.sh) and a GSSAPI initiator of the test's own,
// first use with its secrets, and what the server tells the clients that
// cannot sign on. Every client speaks TLS (tls_client::TlsClient).
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <signal.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Base64.h"
#include "ServerHarness.h"
#include "SignOn.h"
#include "TlsClient.h"

namespace {

using namespace server_harness;
using namespace tls_client;

// The tests compare these two texts whole with what an ERROR frame says, so a change of wording in
// the server has to be made here too.
constexpr const char* signOnNeeded = "This server needs sign-on. Install the current Memotak.";
constexpr const char* encryptionNeeded = "This server needs an encrypted connection. Install the current Memotak.";
// SPNEGO, 1.3.6.1.5.5.2: what Windows' Negotiate package sends.
gss_OID_desc spnegoOid{6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

// Runs a bash script and returns what it prints, errors included. The script is put between single
// quotes, so it may hold none itself. `status` receives the wait status of pclose, which is 0 only
// when the script ended with exit code 0, or -1 when no pipe could be opened.
std::string Shell(const std::string& script, int& status)
{
    std::string output;
    std::FILE* pipe = popen(("bash -c '" + script + "' 2>&1").c_str(), "r");
    if (pipe == nullptr) return status = -1, output;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    status = pclose(pipe);
    return output;
}

// The realm every test of the file shares: users, a service principal
// with its keytab, and a ticket cache per user.
class Realm {
public:
    static Realm& Get()
    {
        // A function-local static: the realm starts at the first call, once for the whole program,
        // and a run that never asks for it starts no KDC. The destructor runs at program exit.
        static Realm realm;
        return realm;
    }
    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }
    // Gives a path whether or not the cache exists. The constructor uses it too while it builds
    // its script, which works because dir_ is the first member and is complete by then.
    std::string Cache(const std::string& user) const { return dir_.File((user + ".cc").c_str()); }
    const std::string& keytab() const { return keytab_; }
    const std::string& userKeytab() const { return userKeytab_; }

    ~Realm()
    {
        // kdc_ stays 0 when the realm did not start. The check matters, because kill with pid 0
        // would signal the whole process group of the test program.
        if (kdc_ > 0) kill(kdc_, SIGTERM);
    }

private:
    Realm()
    {
        // A machine without the KDC programs is no failure: the reason goes into why_, ready_
        // stays false, and REQUIRE_REALM skips the tests that need Kerberos.
        if (!std::filesystem::exists("/usr/sbin/krb5kdc") || !std::filesystem::exists("/usr/sbin/kadmin.local")) {
            why_ = "krb5kdc or kadmin.local is not installed (krb5-kdc, krb5-admin-server)";
            return;
        }
        keytab_ = dir_.File("memotak.keytab");
        userKeytab_ = dir_.File("users.keytab");
        const std::string d = dir_.File("realm");
        int status = 0;
        // The steps are chained with &&, so the first failure makes the status non-zero.
        // -norandkey exports alice's existing key; without it ktadd would give her a new random
        // one and the later kinit with pw-a would fail. The watcher at the end polls this process
        // with kill -0 and stops the KDC when it is gone. It runs in the background with its
        // output sent to /dev/null, because a process still holding the pipe would keep Shell
        // reading until it ended.
        const std::string output = Shell(
            "source " MEMOTAK_SOURCE_DIR "/tools/krb5_realm.sh && kr_start " + d + " &&"
            " kr_add_user alice pw-a && kr_add_user JSmith pw-j && kr_add_user bob/admin pw-b &&"
            " kr_add_service memotak/localhost " + keytab_ + " &&"
            " kr_admin \"ktadd -k " + userKeytab_ + " -norandkey alice@MEMOTAK.TEST\" && chmod 600 " + userKeytab_ + " &&"
            " kr_kinit alice pw-a " + Cache("alice") + " && kr_kinit JSmith pw-j " + Cache("jsmith") +
            " && kr_kinit bob/admin pw-b " + Cache("bobadmin") +
            // The KDC goes with this test program, also one killed on a time-out.
            " && { (while kill -0 " + std::to_string(getpid()) + " 2>/dev/null; do sleep 1; done; kill $KR_KDC_PID)"
            " </dev/null >/dev/null 2>&1 & } && echo KDC=$KR_KDC_PID",
            status);
        // Searches from the end, since the echo is the last step and the realm's own output may
        // come before it. From "KDC=4711" the 4 characters of the mark are skipped and 4711 is
        // read.
        const std::size_t at = output.rfind("KDC=");
        if (status != 0 || at == std::string::npos) {
            why_ = "the test realm did not start: " + output;
            return;
        }
        kdc_ = std::atoi(output.c_str() + at + 4);
        // Points the Kerberos library at this realm instead of the machine's own configuration.
        // Child processes inherit the variable, so it has to be set before a server is started
        // that is to accept the realm's tickets.
        setenv("KRB5_CONFIG", (d + "/krb5.conf").c_str(), 1);
        ready_ = true;
    }

    // Has to stay the first member: the paths are made from it in the constructor, and it is
    // destroyed last, after the destructor has told the KDC to stop.
    TempDir dir_;
    std::string keytab_;
    std::string userKeytab_;
    std::string why_;
    pid_t kdc_ = 0;
    bool ready_ = false;
};

// A client's side of Kerberos: the user's ticket from its cache, tokens
// for memotak@localhost, as the desk's SSPI makes them.
class Initiator {
public:
    Initiator(const std::string& cache, gss_OID mechanism)
        : mechanism_(mechanism)
    {
        // Names the ticket cache for this one credential instead of setting KRB5CCNAME, which
        // holds for the whole process. That way one test can act as alice and as JSmith at the
        // same time. The element only points into `cache`, so both structures are needed just for
        // the call below.
        gss_key_value_element_desc element{"ccache", cache.c_str()};
        gss_key_value_set_desc store{1, &element};
        OM_uint32 minor = 0;
        gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_INITIATE, &store,
                              &credential_, nullptr, nullptr);
        // The host-based form service@host, which Kerberos turns into the principal
        // memotak/localhost. It has to agree with the service principal the realm's script puts
        // into the keytab.
        const std::string service = "memotak@localhost";
        gss_buffer_desc name{service.size(), const_cast<char*>(service.data())};
        gss_import_name(&minor, &name, GSS_C_NT_HOSTBASED_SERVICE, &target_);
    }
    ~Initiator()
    {
        // Each handle is compared with its empty value first, since a test may drop the initiator
        // before any Step has made a context.
        OM_uint32 minor = 0;
        if (context_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
        if (credential_ != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &credential_);
        if (target_ != GSS_C_NO_NAME) gss_release_name(&minor, &target_);
    }

    // The next token, in Base64; empty when there is none (or it failed).
    std::string Step(const std::string& fromServer = {})
    {
        // The first call passes no input and starts the context; each later call feeds in the
        // server's token and continues the same context_. Text that is not Base64 becomes an empty
        // token, so it is the library that judges it.
        auto input = DecodeBase64(fromServer, 1 << 20);
        gss_buffer_desc in{input ? input->size() : 0, input && !input->empty() ? static_cast<void*>(input->data()) : nullptr};
        gss_buffer_desc out{};
        OM_uint32 minor = 0;
        // GSS_C_MUTUAL_FLAG asks the server to prove itself as well. The context is therefore not
        // complete after the first token, only after the server's answer has been passed in.
        // major_ keeps the outcome for complete().
        major_ = gss_init_sec_context(&minor, credential_, &context_, target_, mechanism_, GSS_C_MUTUAL_FLAG, 0,
                                      GSS_C_NO_CHANNEL_BINDINGS, fromServer.empty() ? GSS_C_NO_BUFFER : &in, nullptr,
                                      &out, nullptr, nullptr);
        // The token is copied into a string before the release below, because the library owns the
        // memory behind `out`.
        std::string token = EncodeBase64(static_cast<const std::uint8_t*>(out.value), out.length);
        gss_release_buffer(&minor, &out);
        return token;
    }
    // The server proved itself: the mutual step is complete.
    bool complete() const { return major_ == GSS_S_COMPLETE; }
    bool failed() const { return GSS_ERROR(major_); }

private:
    gss_OID mechanism_;
    gss_cred_id_t credential_ = GSS_C_NO_CREDENTIAL;
    gss_name_t target_ = GSS_C_NO_NAME;
    gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
    // Starts as 0, which is also the value of GSS_S_COMPLETE, so complete() tells something only
    // after a Step.
    OM_uint32 major_ = 0;
};

// What one read from the server brought. `step` starts as Hello, so a reply without a sign-on
// frame can never pass for a Done: a test that checks only the step still fails on an ERROR or on
// silence.
struct SignOnReply {
    bool signOn = false;
    wire::SignOnStep step = wire::SignOnStep::Hello;
    std::string first, second;
    std::string error;  // an ERROR frame's text
    bool none = false;  // nothing came
};

SignOnReply Read(TlsClient& client)
{
    // Takes exactly one frame and tries it both as an ERROR and as a sign-on frame. A frame that
    // is neither leaves signOn false and error empty. The texts are copied into the reply because
    // the frame itself ends with this function.
    SignOnReply reply;
    const auto frame = client.NextFrame();
    if (!frame) return reply.none = true, reply;
    const wire::ServerFrame parsed = wire::ParseServerFrame(*frame);
    if (parsed.kind == wire::ServerFrame::Kind::Error) reply.error = std::string(parsed.errorText);
    if (const auto signOn = wire::ParseSignOnFrame(*frame)) {
        reply.signOn = true;
        reply.step = signOn->step;
        reply.first = std::string(signOn->first);
        reply.second = std::string(signOn->second);
    }
    return reply;
}

void SendSignOn(TlsClient& client, wire::SignOnStep step, const std::string& first = {}, const std::string& second = {})
{
    client.Send(wire::BuildSignOnFrame(step, first, second));
}

class SignOnTest : public ServerFixture {
protected:
    // Writes the certificate and key before each test, since the servers and clients below are
    // given these paths. A fatal failure in a helper ends only the helper; the wrapper is what
    // makes it end the caller too.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(MakePair(certificate_, key_)); }

    void StartSignOn(const std::string& mode, std::vector<std::string> extra = {})
    {
        // `extra` goes to the end of the command line. Mode kerberos takes its keytab from the
        // shared realm and so starts it, which is why a test calls REQUIRE_REALM before it comes
        // here.
        std::vector<std::string> options = {"--tls-certificate", certificate_, "--tls-key", key_, "--sign-on", mode};
        if (mode == "kerberos") options.insert(options.end(), {"--keytab", Realm::Get().keytab()});
        options.insert(options.end(), extra.begin(), extra.end());
        ASSERT_NO_FATAL_FAILURE(StartServer(options));
    }

    std::unique_ptr<TlsClient> Open()
    {
        auto client = std::make_unique<TlsClient>(server_.port(), certificate_);
        // An EXPECT and not an ASSERT: the function returns a value, and an ASSERT can only be
        // used where the function returns void.
        EXPECT_TRUE(client->Handshake());
        return client;
    }

    // HELLO, then the USE it is answered with.
    SignOnReply Hello(TlsClient& client, const std::string& mechanisms = "kerberos first-use")
    {
        SendSignOn(client, wire::SignOnStep::Hello, mechanisms);
        return Read(client);
    }

    // A whole Kerberos sign-on with the user's cache; the last reply.
    SignOnReply Kerberos(TlsClient& client, const std::string& cache, gss_OID mechanism = gss_mech_krb5)
    {
        // With a plain Kerberos ticket this is one round: HELLO, USE, the ticket, then DONE with
        // the server's proof. The USE is read first because a ticket sent ahead of it would be a
        // step out of order.
        const SignOnReply use = Hello(client);
        EXPECT_EQ(use.first, "kerberos");
        Initiator initiator(cache, mechanism);
        std::string token = initiator.Step();
        EXPECT_FALSE(token.empty()) << "no first token from the test's initiator";
        SendSignOn(client, wire::SignOnStep::Kerberos, token);
        // Each MORE is answered with the initiator's next token, and any other reply ends the
        // exchange and goes to the caller. The bound keeps a server that answers MORE for ever
        // from hanging the test.
        for (int round = 0; round < 4; ++round) {
            SignOnReply reply = Read(client);
            if (!reply.signOn || reply.step != wire::SignOnStep::More) {
                if (reply.signOn && reply.step == wire::SignOnStep::Done) {
                    // DONE carries the server's last token in its second field. Only after the
                    // initiator has taken it in is the mutual step complete, so a DONE alone does
                    // not show that the server holds the service's key.
                    initiator.Step(reply.second);
                    EXPECT_TRUE(initiator.complete()) << "the server's final token did not prove it";
                }
                return reply;
            }
            SendSignOn(client, wire::SignOnStep::Kerberos, initiator.Step(reply.first));
        }
        // Four times MORE without an end. The empty reply has signOn false, so the caller's check
        // for Done fails.
        return {};
    }

    // A first-use sign-on of `name` with `secret` (Base64); the reply.
    SignOnReply FirstUse(TlsClient& client, const std::string& name, const std::string& secret)
    {
        const SignOnReply use = Hello(client);
        EXPECT_EQ(use.first, "first-use");
        // An empty `secret` is how a computer that holds none yet asks for the name.
        SendSignOn(client, wire::SignOnStep::FirstUse, name, secret);
        return Read(client);
    }

    // An admin command's standard output, and its exit code in lastExit_.
    std::string Output(std::vector<std::string> args)
    {
        // The socket option goes right behind the subcommand, so `args` must not be empty.
        // {"users", "--reset", "mjones"} becomes users --socket <dir>/admin.sock --reset mjones.
        args.insert(args.begin() + 1, {"--socket", dir_.File("admin.sock")});
        std::string command = MEMOTAK_SERVER_PATH;
        // The quotes keep an argument with spaces in one piece; an argument may not contain a
        // single quote itself. Standard error is merged into the output below, which is how a test
        // finds "No such user" in it.
        for (const std::string& arg : args) command += " '" + arg + "'";
        std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
        std::string output;
        char buffer[512];
        for (std::size_t n; pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            output.append(buffer, n);
        }
        lastExit_ = pipe != nullptr ? ExitCode(pclose(pipe)) : -1;
        return output;
    }

    int lastExit_ = -1;
    // These two initialisers may use dir_ because it belongs to the base class, which is
    // constructed before them.
    std::string certificate_ = dir_.File("certificate.pem");
    std::string key_ = dir_.File("key.pem");
};

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used in the test
// body; in a helper it would leave only the helper. The do-while makes it a single statement.
#define REQUIRE_REALM()                                                     \
    do {                                                                    \
        if (!Realm::Get().ready()) GTEST_SKIP() << Realm::Get().why();     \
    } while (false)

TEST_F(SignOnTest, KerberosSignsOnAndTheSessionSendsAndReceives)
{
    REQUIRE_REALM();
    ASSERT_NO_FATAL_FAILURE(StartSignOn("kerberos"));
    auto alice = Open();
    const SignOnReply done = Kerberos(*alice, Realm::Get().Cache("alice"));
    ASSERT_TRUE(done.signOn && done.step == wire::SignOnStep::Done) << done.error;
    EXPECT_EQ(done.first, "alice");
    // CONNECT comes after DONE and names the user the sign-on gave. Sync then makes sure the
    // server has dealt with it before the test goes on.
    alice->Connect("alice");
    alice->Sync();

    // JSmith's principal: a CONNECT of another case is the same user, under
    // the principal's spelling.
    auto smith = Open();
    const SignOnReply smithDone = Kerberos(*smith, Realm::Get().Cache("jsmith"));
    ASSERT_TRUE(smithDone.signOn && smithDone.step == wire::SignOnStep::Done) << smithDone.error;
    EXPECT_EQ(smithDone.first, "JSmith");
    smith->Connect("jsmith");
    smith->Sync();
    EXPECT_NE(smith->userList().find("JSmith"), std::string::npos) << smith->userList();
    smith->Message("alice", "signed, sealed");
    const auto got = alice->NextFrame();
    ASSERT_TRUE(got);
    const wire::ServerFrame message = wire::ParseServerFrame(*got);
    EXPECT_EQ(message.kind, wire::ServerFrame::Kind::Message);
    EXPECT_EQ(message.sender, "JSmith");
    EXPECT_EQ(message.text, "signed, sealed");
    EXPECT_TRUE(EventLogged("signed on 'alice' from 127.0.0.1 by kerberos"));

    // Windows' Negotiate package wraps the ticket in SPNEGO.
    auto negotiated = Open();
    // The same cache with another mechanism: the library puts the Kerberos ticket into an SPNEGO
    // token, and the user that comes out has to be the same.
    const SignOnReply spnego = Kerberos(*negotiated, Realm::Get().Cache("alice"), &spnegoOid);
    ASSERT_TRUE(spnego.signOn && spnego.step == wire::SignOnStep::Done) << spnego.error;
    EXPECT_EQ(spnego.first, "alice");
    negotiated->Connect("alice");
    negotiated->Sync();

    std::string log;
    // The log is read anew at each try because the line may arrive later than the frame it tells
    // of. The bracket behind the last [LF] opens the note that stands in for the token.
    EXPECT_TRUE(Eventually([&] {
        log.clear();
        for (const std::string& line : LogLines()) log += line + "\n";
        return log.find("SIGNON[LF]KERBEROS[LF][") != std::string::npos;
    })) << "the ticket is not logged";
    // YI is how a ticket starts in Base64. Its first byte is the tag 0x60 and its second, a
    // long-form length, is 0x81 or 0x82. Their first twelve bits are 011000 001000, which are 24
    // and 8, the letters Y and I.
    EXPECT_EQ(log.find("SIGNON[LF]KERBEROS[LF]YI"), std::string::npos) << "a ticket in the frame log";

    const std::string users = Output({"users"});
    // Two sessions, because the plain and the SPNEGO client of alice are both still connected; one
    // message in the inbox, the one from JSmith.
    EXPECT_NE(users.find("alice\tsessions=2\tinbox=1\tself-made\tsign-on=kerberos"), std::string::npos) << users;
}

TEST_F(SignOnTest, FirstUseBindsTheNameAndTurnsItsSecret)
{
    ASSERT_NO_FATAL_FAILURE(StartSignOn("first-use"));
    auto first = Open();
    const SignOnReply bound = FirstUse(*first, "mjones", "");
    ASSERT_TRUE(bound.signOn && bound.step == wire::SignOnStep::Done) << bound.error;
    EXPECT_EQ(bound.first, "mjones");
    // The bound of 64 leaves room for more than the 32 bytes expected, so a secret of a wrong
    // length shows up in the size check below and not as a failed decode.
    const auto secret = DecodeBase64(bound.second, 64);
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->size(), 32u);
    first->Connect("mjones");
    first->Sync();
    first->Message("mjones", "to myself");
    const auto echo = first->NextFrame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(wire::ParseServerFrame(*echo).text, "to myself");

    auto again = Open();
    // Signs on with the secret from the first DONE while the first session is still open. Both
    // stay connected, which is why the user list below counts two sessions.
    const SignOnReply next = FirstUse(*again, "mjones", bound.second);
    ASSERT_TRUE(next.signOn && next.step == wire::SignOnStep::Done) << next.error;
    EXPECT_NE(next.second, bound.second) << "every DONE carries a fresh secret";
    again->Connect("mjones");
    again->Sync();
    const std::string users = Output({"users"});
    EXPECT_NE(users.find("mjones\tsessions=2\tinbox=1\tself-made\tsign-on=first-use"), std::string::npos) << users;

    // The frame log shows the exchange, never a secret: whoever reads the
    // log could sign on with it.
    std::string log;
    // The 44 is the length of the Base64 text and not of the secret: 32 bytes make 11 groups of
    // four characters. The awaited line comes from the second sign-on, as the first one sent an
    // empty secret.
    ASSERT_TRUE(Eventually([&] {
        log.clear();
        for (const std::string& line : LogLines()) log += line + "\n";
        return log.find("FIRST-USE[LF]mjones[LF][44 bytes not logged]") != std::string::npos;
    })) << log;
    EXPECT_NE(log.find("DONE[LF]mjones[LF][44 bytes not logged]"), std::string::npos) << log;
    // The first secret crossed the wire twice, in a DONE and then in a FIRST-USE; the second only
    // in a DONE. Together they cover both directions of the log.
    for (const std::string& secret : {bound.second, next.second}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << "a secret in the frame log";
    }
}

TEST_F(SignOnTest, KerberosRefusals)
{
    REQUIRE_REALM();
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* cache;
        const char* connectAs;  // after a DONE; null: the sign-on itself is refused
        const char* says;
    };
    // In the first two cases the ticket itself is good and the server refuses its principal, for
    // its realm or for its two components. In the last two the sign-on succeeds, and the CONNECT
    // with another name is what gets refused.
    const Case cases[] = {
        {"a realm not allowed", {"--realm", "OTHER.TEST"}, "alice", nullptr,
         "Sign-on refused: users of MEMOTAK.TEST may not log on to this server"},
        {"a principal of two components", {}, "bobadmin", nullptr,
         "Sign-on refused: bob/admin@MEMOTAK.TEST is not a user's principal"},
        {"a CONNECT with another name", {}, "alice", "bob", "Signed on as alice; cannot log on as bob"},
        {"a CONNECT with the name of an admin", {}, "alice", "alice (admin)",
         "Signed on as alice; cannot log on as alice (admin)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartSignOn("kerberos", c.options));
        auto client = Open();
        const SignOnReply reply = Kerberos(*client, Realm::Get().Cache(c.cache));
        if (c.connectAs == nullptr) {
            EXPECT_EQ(reply.error, c.says);
        } else {
            ASSERT_TRUE(reply.signOn && reply.step == wire::SignOnStep::Done) << reply.error;
            client->Connect(c.connectAs);
            EXPECT_EQ(Read(*client).error, c.says);
        }
        EXPECT_TRUE(client->WaitClosed()) << "a refusal ends the connection";
        EXPECT_TRUE(EventLogged("sign-on refused from 127.0.0.1"));
        // Each case has options of its own and so a server of its own. This one has to be stopped
        // before the next round starts another; exit code 0 shows that the refusal did no harm to
        // it.
        ASSERT_EQ(server_.Stop(), 0);
    }
    // A ticket that is no ticket, and a ticket seen before (a replay, which
    // the replay cache finds).
    ASSERT_NO_FATAL_FAILURE(StartSignOn("kerberos"));
    Initiator initiator(Realm::Get().Cache("alice"), gss_mech_krb5);
    // Made once and sent on two connections, unlike Kerberos(), which makes a new token each time.
    // The first use has to succeed, or the refusal of the second would say nothing about replays.
    const std::string token = initiator.Step();
    auto first = Open();
    EXPECT_EQ(Hello(*first).first, "kerberos");
    SendSignOn(*first, wire::SignOnStep::Kerberos, token);
    EXPECT_EQ(Read(*first).step, wire::SignOnStep::Done);
    auto replay = Open();
    EXPECT_EQ(Hello(*replay).first, "kerberos");
    SendSignOn(*replay, wire::SignOnStep::Kerberos, token);
    EXPECT_EQ(Read(*replay).error, "Sign-on refused: the server cannot accept this computer's Kerberos ticket");
    // Without its first letter the word matches both "Replay" and "replay", as the text comes from
    // the Kerberos library.
    EXPECT_TRUE(EventLogged("eplay"));
    auto forger = Open();
    EXPECT_EQ(Hello(*forger).first, "kerberos");
    // Valid Base64, so decoding is passed and it is the content that gets refused. The client is
    // told the same as for a replay; only the server's log tells the two apart.
    SendSignOn(*forger, wire::SignOnStep::Kerberos, EncodeBase64(std::vector<std::uint8_t>(600, 0x60)));
    EXPECT_EQ(Read(*forger).error, "Sign-on refused: the server cannot accept this computer's Kerberos ticket");
    EXPECT_TRUE(forger->WaitClosed());
}

TEST_F(SignOnTest, FirstUseRefusesAnotherComputerAnOldSecretAndBindsAfreshAfterAReset)
{
    ASSERT_NO_FATAL_FAILURE(StartSignOn("first-use"));
    // Opens a connection of its own for every attempt and drops it on return. None of them sends a
    // CONNECT, so the user list further down shows no session for the name.
    const auto signOn = [&](const std::string& name, const std::string& secret) {
        auto client = Open();
        SignOnReply reply = FirstUse(*client, name, secret);
        if (!reply.error.empty()) EXPECT_TRUE(client->WaitClosed()) << "a refusal ends the connection";
        return reply;
    };
    const std::string refused =
        "This computer cannot sign on as mjones: the name belongs to another computer. If mjones has moved to "
        "this computer, the administrator releases the name (memotak-server users --reset mjones)";
    const SignOnReply first = signOn("mjones", "");
    ASSERT_EQ(first.step, wire::SignOnStep::Done) << first.error;
    // Another computer: no secret, or one of its own.
    EXPECT_EQ(signOn("mjones", "").error, refused);
    // A well-formed secret of the right length that is simply wrong. The line after it sends text
    // that is no Base64 at all, and both get the same answer as no secret.
    EXPECT_EQ(signOn("mjones", EncodeBase64(std::vector<std::uint8_t>(32, 7))).error, refused);
    EXPECT_EQ(signOn("mjones", "not base64!").error, refused);
    // The client that stored the newest secret, then the one after it.
    const SignOnReply second = signOn("mjones", first.second);
    ASSERT_EQ(second.step, wire::SignOnStep::Done) << second.error;
    const SignOnReply third = signOn("mjones", second.second);
    ASSERT_EQ(third.step, wire::SignOnStep::Done) << third.error;
    // A secret older than the current one is a replay.
    EXPECT_EQ(signOn("mjones", first.second).error, refused);
    // A client that missed storing the newest (its DONE lost) still gets in
    // with the one before, the current one.
    const SignOnReply missed = signOn("mjones", second.second);
    ASSERT_EQ(missed.step, wire::SignOnStep::Done) << missed.error;
    EXPECT_TRUE(EventLogged("sign-on refused from 127.0.0.1: 'mjones' by first-use: a wrong or old secret"));

    // Released by the administrator: the next computer binds it, and the old one is out.
    EXPECT_EQ(Output({"users", "--reset", "mjones"}), "released mjones: its next sign-on binds the name afresh\n");
    EXPECT_EQ(lastExit_, 0);
    EXPECT_NE(Output({"users"}).find("mjones\tsessions=0\tinbox=0\tself-made\tsign-on=not-bound"), std::string::npos);
    // After the release the name is unbound, so a secret the server never issued does not stand in
    // the way. The computer gets a new one in the DONE, and the line below shows that the former
    // owner's newest secret is refused.
    const SignOnReply moved = signOn("mjones", EncodeBase64(std::vector<std::uint8_t>(32, 9)));
    ASSERT_EQ(moved.step, wire::SignOnStep::Done) << moved.error;
    EXPECT_EQ(signOn("mjones", missed.second).error, refused);
    EXPECT_NE(Output({"users", "--reset", "nobody"}).find("No such user"), std::string::npos);
    EXPECT_EQ(lastExit_, 1);

    // The binding is the store's: it holds across a restart.
    ASSERT_EQ(server_.Stop(), 0);
    // Started again in the same directory. The empty secret is refused, so the name is still
    // bound, and the secret from before the restart is still the valid one.
    ASSERT_NO_FATAL_FAILURE(StartSignOn("first-use"));
    EXPECT_EQ(signOn("mjones", "").error, refused);
    EXPECT_EQ(signOn("mjones", moved.second).step, wire::SignOnStep::Done);
}

TEST_F(SignOnTest, ClientsThatCannotSignOnAreToldWhy)
{
    ASSERT_NO_FATAL_FAILURE(StartSignOn("first-use"));
    // Today's client over TLS: its CONNECT without sign-on.
    auto old = Open();
    old->Connect("mjones");
    EXPECT_EQ(Read(*old).error, signOnNeeded);
    EXPECT_TRUE(old->WaitClosed());
    // Today's client sends its requests behind its CONNECT at once: what
    // the server leaves unread must not cut the ERROR off with a reset.
    std::signal(SIGPIPE, SIG_IGN);  // the client writes on after the server closed
    // Whether a reset overtakes the ERROR depends on timing, so one connection would prove little.
    // The 200 requests make it likely that unread data is waiting when the server closes, which is
    // when TCP sends a reset.
    for (int i = 0; i < 20; ++i) {
        auto eager = Open();
        eager->Send(wire::BuildRequest(wire::RequestKind::Connect, "mjones", "TESTPC"));
        for (int j = 0; j < 200; ++j) eager->Send(wire::BuildRequest(wire::RequestKind::UserList, "mjones", "TESTPC"));
        ASSERT_EQ(Read(*eager).error, signOnNeeded) << "connection " << i;
    }
    // A client that cannot do the server's mechanism.
    auto kerberosOnly = Open();
    // The HELLO names only kerberos and the server offers only first-use. With nothing in common
    // the answer is an ERROR in place of a USE, with the same text an older client gets.
    EXPECT_EQ(Hello(*kerberosOnly, "kerberos").error, signOnNeeded);
    EXPECT_TRUE(kerberosOnly->WaitClosed());
    // A plain client, though TLS is only optional.
    Client plain(server_.port());
    plain.Connect("mjones");
    const auto told = plain.NextFrame();
    ASSERT_TRUE(told);
    EXPECT_EQ(wire::ParseServerFrame(*told).errorText, encryptionNeeded);
    // Steps out of their order, and a second sign-on on one connection.
    auto early = Open();
    // FIRST-USE without a HELLO before it. The case below is the opposite: a new HELLO after DONE,
    // when the exchange is already over.
    SendSignOn(*early, wire::SignOnStep::FirstUse, "mjones", "");
    EXPECT_EQ(Read(*early).error, "Sign-on refused: a step out of order");
    auto twice = Open();
    ASSERT_EQ(FirstUse(*twice, "mjones", "").step, wire::SignOnStep::Done);
    SendSignOn(*twice, wire::SignOnStep::Hello, "first-use");
    EXPECT_EQ(Read(*twice).error, "Sign-on refused: a step out of order");
    EXPECT_TRUE(twice->WaitClosed());
}

TEST_F(SignOnTest, AServerWithoutSignOnAnswersHelloWithUseNone)
{
    // No --sign-on option here. The HELLO is still answered, so a client that can sign on learns
    // from "none" that it may send its CONNECT at once, under whatever name it likes.
    ASSERT_NO_FATAL_FAILURE(StartServer({"--tls-certificate", certificate_, "--tls-key", key_}));
    auto client = Open();
    const SignOnReply use = Hello(*client);
    ASSERT_TRUE(use.signOn);
    EXPECT_EQ(use.step, wire::SignOnStep::Use);
    EXPECT_EQ(use.first, "none");
    client->Connect("anyone");
    client->Sync();
    EXPECT_NE(client->userList().find("anyone"), std::string::npos);
    // Which desks are ready for sign-on, for the administrator switching over.
    EXPECT_TRUE(EventLogged("'anyone' logged on from 127.0.0.1 with a program that can sign on [kerberos first-use]"));
}

TEST_F(SignOnTest, StartIsRefusedWithoutTlsOrWithAKeytabThatCannotServe)
{
    REQUIRE_REALM();
    // Runs the server program with the given options and returns its exit code and error output.
    // Port 0 lets the system choose a free port.
    const auto serve = [&](std::vector<std::string> options) {
        std::vector<std::string> args = {"serve", "--port", "0", "--database", dir_.File("memotak.db")};
        args.insert(args.end(), options.begin(), options.end());
        return RunCli(args);
    };
    const std::vector<std::string> tls = {"--tls-certificate", certificate_, "--tls-key", key_};
    const auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> all = tls;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const std::string open = dir_.File("open.keytab");
    const std::string users = Realm::Get().userKeytab();  // a user's key only: no service's
    const std::string garbage = dir_.File("garbage.keytab");
    // A copy of the keytab the other tests serve with, so its content is good and the mode set
    // below is the only reason to refuse it.
    std::filesystem::copy_file(Realm::Get().keytab(), open);
    chmod(open.c_str(), 0640);
    // The stream is a temporary and closes at the end of this statement, so the text is in the
    // file before it is used. Mode 0600 then makes sure the content gets refused and not the
    // permissions.
    std::ofstream(garbage) << "no keytab at all";
    chmod(garbage.c_str(), 0600);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int exitCode;
        const char* says;
    };
    // Exit code 2 stands for options that do not go together, found without a look at any keytab.
    // Exit code 9 stands for a keytab that was named but cannot serve.
    const Case cases[] = {
        {"first use without TLS", {"--sign-on", "first-use"}, 2, "--sign-on first-use needs TLS"},
        {"Kerberos with TLS off", with({"--tls", "off", "--sign-on", "kerberos", "--keytab", Realm::Get().keytab()}),
         2, "--sign-on kerberos needs TLS"},
        {"Kerberos without a keytab", with({"--sign-on", "kerberos"}), 2, "--sign-on kerberos needs --keytab"},
        {"a keytab that is not there", with({"--sign-on", "kerberos", "--keytab", dir_.File("none.keytab")}), 9,
         "cannot be read"},
        {"a keytab others may read", with({"--sign-on", "kerberos", "--keytab", open}), 9,
         "is open to others than its owner (mode 0640)"},
        {"a keytab of a user's key", with({"--sign-on", "kerberos", "--keytab", users}), 9,
         "holds no key of a service"},
        {"no keytab at all", with({"--sign-on", "kerberos", "--keytab", garbage}), 9, "Kerberos keytab"},
    };
    for (const Case& c : cases) {
        const CliResult result = serve(c.options);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.errors;
        EXPECT_NE(result.errors.find(c.says), std::string::npos) << c.name << ": " << result.errors;
    }
}

TEST_F(SignOnTest, SignOnAttemptsAreBoundedPerAddressWhateverTheConnections)
{
    ASSERT_NO_FATAL_FAILURE(StartSignOn("first-use", {"--sign-ons-per-minute", "3"}));
    const char* addresses[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    for (const char* from : addresses) {
        int done = 0, refused = 0;
        // Five connections from each address, each a new name: three sign on.
        for (int i = 0; i < 5; ++i) {
            TlsClient client(server_.port(), certificate_, TlsClient::Options{0, from});
            ASSERT_TRUE(client.Handshake());
            const SignOnReply reply = FirstUse(client, std::string("u") + from[8] + std::to_string(i), "");
            if (reply.signOn && reply.step == wire::SignOnStep::Done) ++done;
            if (reply.error == "Too many sign-ons from this computer: try again in a minute") {
                ++refused;
                EXPECT_TRUE(client.WaitClosed());
            }
        }
        // Each address gets its own three. Were the count shared, the second address would find
        // nothing left; were it kept per connection, all five would sign on.
        EXPECT_EQ(done, 3) << from;
        EXPECT_EQ(refused, 2) << from;
    }
    EXPECT_TRUE(EventLogged("first-use: more than 3 a minute from its address"));
}

TEST_F(SignOnTest, FailedSecretsAreBoundedPerNameFromAnyAddress)
{
    ASSERT_NO_FATAL_FAILURE(StartSignOn("first-use", {"--sign-on-failures-per-hour", "2"}));
    auto owner = Open();
    const SignOnReply bound = FirstUse(*owner, "mjones", "");
    ASSERT_EQ(bound.step, wire::SignOnStep::Done) << bound.error;
    const std::string tooMany = "Too many failed sign-ons for mjones: try again later";
    const std::string guess = EncodeBase64(std::vector<std::uint8_t>(32, 1));
    std::vector<std::string> told;
    // Every guess comes from a different address, so a limit per address could not catch them.
    // With a limit of 2, the first two are told that the secret is wrong and the last two that
    // there were too many.
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        TlsClient client(server_.port(), certificate_, TlsClient::Options{0, from});
        ASSERT_TRUE(client.Handshake());
        told.push_back(FirstUse(client, "mjones", guess).error);
    }
    EXPECT_NE(told[0], tooMany);
    EXPECT_NE(told[1], tooMany);
    EXPECT_EQ(told[2], tooMany);
    EXPECT_EQ(told[3], tooMany);
    // The wrong secrets lock nobody out: the owner's own still signs on,
    // and another name is not held up.
    auto again = Open();
    // The count for mjones is already full here. A right secret has to pass all the same, or
    // anyone could keep the owner out by guessing.
    const SignOnReply owned = FirstUse(*again, "mjones", bound.second);
    EXPECT_EQ(owned.step, wire::SignOnStep::Done) << owned.error;
    auto other = Open();
    EXPECT_EQ(FirstUse(*other, "asmith", "").step, wire::SignOnStep::Done);
    // A release clears the count with the binding: the new computer binds
    // the name, and a wrong secret after it is told why, not "too many".
    ASSERT_EQ(Output({"users", "--reset", "mjones"}), "released mjones: its next sign-on binds the name afresh\n");
    auto moved = Open();
    const SignOnReply rebound = FirstUse(*moved, "mjones", "");
    ASSERT_EQ(rebound.step, wire::SignOnStep::Done) << rebound.error;
    auto stranger = Open();
    // Had the release left the old count standing, this one wrong secret would be answered with
    // "too many".
    const std::string wrong = FirstUse(*stranger, "mjones", guess).error;
    EXPECT_NE(wrong, tooMany);
    EXPECT_NE(wrong.find("belongs to another computer"), std::string::npos) << wrong;
}

TEST_F(SignOnTest, OnlyASignOnFrameBeforeConnectMayBeLong)
{
    ASSERT_NO_FATAL_FAILURE(StartSignOn("first-use"));
    // A domain's large ticket reaches the room (which refuses it here, a
    // first-use server).
    auto big = Open();
    EXPECT_EQ(Hello(*big).first, "first-use");
    // 90 * 1024 is 92160 characters, below the bound of 98304. The answer about the order of steps
    // shows that the frame was read whole and reached the exchange.
    SendSignOn(*big, wire::SignOnStep::Kerberos, std::string(90 * 1024, 'A'));
    EXPECT_EQ(Read(*big).error, "Sign-on refused: a step out of order");
    // Beyond 96 KiB, or another frame beyond the usual bound: dropped.
    auto huge = Open();
    // 97 * 1024 is 99328 characters, beyond the bound. No HELLO goes before it and no ERROR is
    // expected: the size alone ends the connection.
    SendSignOn(*huge, wire::SignOnStep::Kerberos, std::string(97 * 1024, 'A'));
    EXPECT_TRUE(huge->WaitClosed());
    EXPECT_TRUE(EventLogged("a frame beyond 98304 bytes"));
    auto message = Open();
    // 20000 characters would be well within the bound for sign-on frames, but this is a CONNECT,
    // which gets no such room even before the log-on.
    message->Send(wire::BuildRequest(wire::RequestKind::Connect, std::string(20000, 'x'), "TESTPC"));
    EXPECT_TRUE(message->WaitClosed());
    // After CONNECT the usual bound holds for SIGNON frames too.
    auto after = Open();
    ASSERT_EQ(FirstUse(*after, "mjones", "").step, wire::SignOnStep::Done);
    after->Connect("mjones");
    after->Sync();
    // The same length in a HELLO. Before CONNECT it would have been within the larger bound, so
    // the close shows that the bound went down once the user was logged on.
    SendSignOn(*after, wire::SignOnStep::Hello, std::string(20000, 'k'));
    EXPECT_TRUE(after->WaitClosed());
}

TEST_F(SignOnTest, TheExchangeCountsIntoTheConnectTimeout)
{
    ASSERT_NO_FATAL_FAILURE(StartSignOn("first-use", {"--connect-timeout", "1"}));
    auto idle = Open();
    // The HELLO is answered, so the connection was alive and the exchange had begun. Only a
    // CONNECT meets the time limit; the progress made so far does not.
    EXPECT_EQ(Hello(*idle).first, "first-use");
    EXPECT_TRUE(idle->WaitClosed()) << "a sign-on left half done holds no connection";
    EXPECT_TRUE(EventLogged("no CONNECT within 1 s"));
}

TEST_F(SignOnTest, TheConfigFileTakesTheKeysAndSeveralRealms)
{
    REQUIRE_REALM();
    const std::string config = dir_.File("memotak-server.conf");
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the server reads it. The test user's realm stands second in the list, so a server
    // that took only the first entry would refuse alice.
    std::ofstream(config) << "tls-certificate = \"" << certificate_ << "\"\n"
                          << "tls-key = \"" << key_ << "\"\n"
                          << "sign-on = \"kerberos\"\n"
                          << "keytab = \"" << Realm::Get().keytab() << "\"\n"
                          << "realm = [\"BRANCH.TEST\", \"MEMOTAK.TEST\"]\n";
    // Goes past StartSignOn on purpose: that helper would give the same settings on the command
    // line, and the file would not be put to the test.
    ASSERT_NO_FATAL_FAILURE(StartServer({"--config", config}));
    EXPECT_TRUE(EventLogged("sign-on by Kerberos as memotak/localhost@MEMOTAK.TEST (keytab " + Realm::Get().keytab() +
                            "), users of BRANCH.TEST, MEMOTAK.TEST"));
    EXPECT_TRUE(EventLogged("TLS required by sign-on"));
    auto alice = Open();
    const SignOnReply done = Kerberos(*alice, Realm::Get().Cache("alice"));
    EXPECT_EQ(done.step, wire::SignOnStep::Done) << done.error;
}

// DER: a tag, a length in its short or long form, the contents.
std::string Der(std::uint8_t tag, const std::string& contents)
{
    // Below 128 the length is a single byte. From 128 on, a first byte of 0x81 or 0x82 tells how
    // many length bytes follow: 200 gives 81 C8, and 600, which is 0x258, gives 82 02 58. Contents
    // must stay below 65536 bytes, as two length bytes hold no more.
    std::string out(1, static_cast<char>(tag));
    const std::size_t n = contents.size();
    if (n < 128) {
        out.push_back(static_cast<char>(n));
    } else if (n < 256) {
        out += {static_cast<char>(0x81), static_cast<char>(n)};
    } else {
        out += {static_cast<char>(0x82), static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
    }
    return out + contents;
}

std::string Base64Of(const std::string& bytes)
{
    return EncodeBase64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

TEST_F(SignOnTest, AMechanismThatNeedsAnotherRoundGetsMore)
{
    REQUIRE_REALM();
    ASSERT_NO_FATAL_FAILURE(StartSignOn("kerberos"));
    // SPNEGO's first token naming Kerberos without a ticket in it: the
    // server answers with the mechanism it takes, and waits for the ticket.
    const std::string spnego("\x06\x06\x2b\x06\x01\x05\x05\x02", 8);
    // A complete DER object identifier: tag 06, length 09, then the nine bytes of the Kerberos
    // mechanism. The SPNEGO one above is built the same way with six.
    const std::string krb5("\x06\x09\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 11);
    // Read from the inside out: the list of mechanisms with Kerberos as its only entry, its field
    // 0, the sequence around it, and the choice that marks an opening token. The SPNEGO identifier
    // goes in front and tag 0x60 around it all. The contents come to 8 + 19 = 27 bytes, so the
    // token starts with 60 1B. The field for a first ticket is left out, which forces the extra
    // round.
    const std::string offer = Der(0x60, spnego + Der(0xa0, Der(0x30, Der(0xa0, Der(0x30, krb5)))));
    auto client = Open();
    EXPECT_EQ(Hello(*client).first, "kerberos");
    SendSignOn(*client, wire::SignOnStep::Kerberos, Base64Of(offer));
    const SignOnReply more = Read(*client);
    ASSERT_TRUE(more.signOn && more.step == wire::SignOnStep::More) << more.error;
    EXPECT_FALSE(more.first.empty());
    // The ticket in SPNEGO's answer: signed on.
    Initiator initiator(Realm::Get().Cache("alice"), gss_mech_krb5);
    // Step returns Base64, but the ticket has to go into the DER wrapping as raw bytes. It is
    // decoded here and the whole answer is encoded again below.
    const auto ticket = DecodeBase64(initiator.Step(), 1 << 20);
    ASSERT_TRUE(ticket);
    // The client's second SPNEGO message: tag 0xa1 marks a response, and its field 2 holds the
    // mechanism's token as an octet string (tag 0x04). This ties the ticket to the negotiation the
    // server began with its MORE.
    const std::string answer = Der(0xa1, Der(0x30, Der(0xa2, Der(0x04, std::string(ticket->begin(), ticket->end())))));
    SendSignOn(*client, wire::SignOnStep::Kerberos, Base64Of(answer));
    const SignOnReply done = Read(*client);
    ASSERT_TRUE(done.signOn && done.step == wire::SignOnStep::Done) << done.error;
    EXPECT_EQ(done.first, "alice");
}

}  // namespace

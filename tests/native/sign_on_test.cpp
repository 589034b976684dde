// Sign-on against the real server: Kerberos with a throw-away realm on
// loopback (tools/krb5_realm.sh) and a GSSAPI initiator of the test's own,
// first use with its secrets, and what the server tells the clients that
// cannot sign on. Every client speaks TLS (tls_client::TlsClient).
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <signal.h>
#include <sys/stat.h>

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

constexpr const char* signOnNeeded = "This server needs sign-on. Install the current Memotak.";
constexpr const char* encryptionNeeded = "This server needs an encrypted connection. Install the current Memotak.";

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
        static Realm realm;
        return realm;
    }
    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }
    std::string Cache(const std::string& user) const { return dir_.File((user + ".cc").c_str()); }
    const std::string& keytab() const { return keytab_; }

    ~Realm()
    {
        if (kdc_ > 0) kill(kdc_, SIGTERM);
    }

private:
    Realm()
    {
        if (!std::filesystem::exists("/usr/sbin/krb5kdc") || !std::filesystem::exists("/usr/sbin/kadmin.local")) {
            why_ = "krb5kdc or kadmin.local is not installed (krb5-kdc, krb5-admin-server)";
            return;
        }
        keytab_ = dir_.File("memotak.keytab");
        const std::string d = dir_.File("realm");
        int status = 0;
        const std::string output = Shell(
            "source " MEMOTAK_SOURCE_DIR "/tools/krb5_realm.sh && kr_start " + d + " &&"
            " kr_add_user alice pw-a && kr_add_user JSmith pw-j && kr_add_user bob/admin pw-b &&"
            " kr_add_service memotak/localhost " + keytab_ + " &&"
            " kr_kinit alice pw-a " + Cache("alice") + " && kr_kinit JSmith pw-j " + Cache("jsmith") +
            " && kr_kinit bob/admin pw-b " + Cache("bobadmin") + " && echo KDC=$KR_KDC_PID",
            status);
        const std::size_t at = output.rfind("KDC=");
        if (status != 0 || at == std::string::npos) {
            why_ = "the test realm did not start: " + output;
            return;
        }
        kdc_ = std::atoi(output.c_str() + at + 4);
        setenv("KRB5_CONFIG", (d + "/krb5.conf").c_str(), 1);
        ready_ = true;
    }

    TempDir dir_;
    std::string keytab_;
    std::string why_;
    pid_t kdc_ = 0;
    bool ready_ = false;
};

// A client's side of Kerberos: the user's ticket from its cache, tokens
// for memotak@localhost, as the desk's SSPI makes them.
class Initiator {
public:
    Initiator(const std::string& cache, gss_OID mechanism = const_cast<gss_OID>(gss_mech_krb5))
        : mechanism_(mechanism)
    {
        gss_key_value_element_desc element{"ccache", cache.c_str()};
        gss_key_value_set_desc store{1, &element};
        OM_uint32 minor = 0;
        gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_INITIATE, &store,
                              &credential_, nullptr, nullptr);
        const std::string service = "memotak@localhost";
        gss_buffer_desc name{service.size(), const_cast<char*>(service.data())};
        gss_import_name(&minor, &name, GSS_C_NT_HOSTBASED_SERVICE, &target_);
    }
    ~Initiator()
    {
        OM_uint32 minor = 0;
        if (context_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
        if (credential_ != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &credential_);
        if (target_ != GSS_C_NO_NAME) gss_release_name(&minor, &target_);
    }

    // The next token, in Base64; empty when there is none (or it failed).
    std::string Step(const std::string& fromServer = {})
    {
        auto input = DecodeBase64(fromServer, 1 << 20);
        gss_buffer_desc in{input ? input->size() : 0, input && !input->empty() ? static_cast<void*>(input->data()) : nullptr};
        gss_buffer_desc out{};
        OM_uint32 minor = 0;
        major_ = gss_init_sec_context(&minor, credential_, &context_, target_, mechanism_, GSS_C_MUTUAL_FLAG, 0,
                                      GSS_C_NO_CHANNEL_BINDINGS, fromServer.empty() ? GSS_C_NO_BUFFER : &in, nullptr,
                                      &out, nullptr, nullptr);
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
    OM_uint32 major_ = 0;
};

struct SignOnReply {
    bool signOn = false;
    wire::SignOnStep step = wire::SignOnStep::Hello;
    std::string first, second;
    std::string error;  // an ERROR frame's text
    bool none = false;  // nothing came
};

SignOnReply Read(TlsClient& client)
{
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
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(MakePair(certificate_, key_)); }

    void StartSignOn(const std::string& mode, std::vector<std::string> extra = {})
    {
        std::vector<std::string> options = {"--tls-certificate", certificate_, "--tls-key", key_, "--sign-on", mode};
        if (mode == "kerberos") options.insert(options.end(), {"--keytab", Realm::Get().keytab()});
        options.insert(options.end(), extra.begin(), extra.end());
        ASSERT_NO_FATAL_FAILURE(StartServer(options));
    }

    std::unique_ptr<TlsClient> Open()
    {
        auto client = std::make_unique<TlsClient>(server_.port(), certificate_);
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
    SignOnReply Kerberos(TlsClient& client, const std::string& cache, Initiator* keep = nullptr)
    {
        const SignOnReply use = Hello(client);
        EXPECT_EQ(use.first, "kerberos");
        Initiator own(cache);
        Initiator& initiator = keep != nullptr ? *keep : own;
        std::string token = initiator.Step();
        EXPECT_FALSE(token.empty()) << "no first token from the test's initiator";
        SendSignOn(client, wire::SignOnStep::Kerberos, token);
        for (int round = 0; round < 4; ++round) {
            SignOnReply reply = Read(client);
            if (!reply.signOn || reply.step != wire::SignOnStep::More) {
                if (reply.signOn && reply.step == wire::SignOnStep::Done) {
                    initiator.Step(reply.second);
                    EXPECT_TRUE(initiator.complete()) << "the server's final token did not prove it";
                }
                return reply;
            }
            SendSignOn(client, wire::SignOnStep::Kerberos, initiator.Step(reply.first));
        }
        return {};
    }

    // A first-use sign-on of `name` with `secret` (Base64); the reply.
    SignOnReply FirstUse(TlsClient& client, const std::string& name, const std::string& secret)
    {
        const SignOnReply use = Hello(client);
        EXPECT_EQ(use.first, "first-use");
        SendSignOn(client, wire::SignOnStep::FirstUse, name, secret);
        return Read(client);
    }

    // An admin command's standard output, and its exit code in lastExit_.
    std::string Output(std::vector<std::string> args)
    {
        args.insert(args.begin() + 1, {"--socket", dir_.File("admin.sock")});
        std::string command = MEMOTAK_SERVER_PATH;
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
    std::string certificate_ = dir_.File("certificate.pem");
    std::string key_ = dir_.File("key.pem");
};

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

    const std::string users = Output({"users"});
    EXPECT_NE(users.find("alice\tsessions=1\tinbox=1\tself-made\tsign-on=kerberos"), std::string::npos) << users;
}

TEST_F(SignOnTest, FirstUseBindsTheNameAndTurnsItsSecret)
{
    ASSERT_NO_FATAL_FAILURE(StartSignOn("first-use"));
    auto first = Open();
    const SignOnReply bound = FirstUse(*first, "mjones", "");
    ASSERT_TRUE(bound.signOn && bound.step == wire::SignOnStep::Done) << bound.error;
    EXPECT_EQ(bound.first, "mjones");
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
    const SignOnReply next = FirstUse(*again, "mjones", bound.second);
    ASSERT_TRUE(next.signOn && next.step == wire::SignOnStep::Done) << next.error;
    EXPECT_NE(next.second, bound.second) << "every DONE carries a fresh secret";
    again->Connect("mjones");
    again->Sync();
    const std::string users = Output({"users"});
    EXPECT_NE(users.find("mjones\tsessions=2\tinbox=1\tself-made\tsign-on=first-use"), std::string::npos) << users;
}

}  // namespace

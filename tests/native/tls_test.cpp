// TLS on the client port: plain and TLS clients on the one port, what
// `required` tells an old client, the certificate and key checked at start,
// the bounds on handshakes, and `tls-init`. The TLS peer is OpenSSL's own
// client; certificates are made for each test with the openssl command.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "ServerHarness.h"
#include "TlsClient.h"

namespace {

using namespace server_harness;
using namespace tls_client;

constexpr const char* requiredText = "This server needs an encrypted connection. Install the current Memotak.";

std::string Output(const std::string& command)
{
    std::string output;
    std::FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    pclose(pipe);
    return output;
}

// The first flight of a real TLS client, made without a socket: a
// ClientHello as a desk would send it.
std::string ClientHello()
{
    std::unique_ptr<SSL_CTX, SslFree> context(SSL_CTX_new(TLS_client_method()));
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_connect_state(ssl.get());
    SSL_do_handshake(ssl.get());
    ERR_clear_error();
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

bool Lists(const std::string& userList, const std::string& name)
{
    std::istringstream lines(userList);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (wire::UserListName(line) == name) return true;
    }
    return false;
}

class TlsTest : public ServerFixture {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(MakePair(certificate_, key_)); }

    void StartTls(const char* mode, std::vector<std::string> extra = {})
    {
        std::vector<std::string> options = {"--tls-certificate", certificate_, "--tls-key", key_};
        if (mode != nullptr) options.insert(options.end(), {"--tls", mode});
        options.insert(options.end(), extra.begin(), extra.end());
        ASSERT_NO_FATAL_FAILURE(StartServer(WithoutFloodLimits(options)));
    }

    // serve with the TLS options given; the exit code and what it said.
    CliResult StartFails(const std::string& certificate, const std::string& key)
    {
        return RunCli({"serve", "--port", "0", "--database", dir_.File("memotak.db"), "--tls-certificate", certificate,
                       "--tls-key", key});
    }

    std::string certificate_ = dir_.File("server.pem");
    std::string key_ = dir_.File("server.key");
};

// A note from one desk to another, each plain or TLS as the row says, with
// the server in each mode that lets both in.
TEST_F(TlsTest, PlainAndTlsClientsShareTheOnePort)
{
    const struct {
        const char* mode;
        bool aliceTls;
        bool bobTls;
    } rows[] = {
        {nullptr, true, false},  // a certificate alone makes TLS optional
        {"optional", false, true},
        {"optional", false, false},
        {"required", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.mode ? row.mode : "(default)") + (row.aliceTls ? " tls" : " plain") + " to" +
                     (row.bobTls ? " tls" : " plain"));
        const std::size_t linesBefore = FileLines(dir_.File("events")).size();
        ASSERT_NO_FATAL_FAILURE(StartTls(row.mode));
        std::unique_ptr<TlsClient> tlsAlice, tlsBob;
        std::unique_ptr<Client> plainAlice, plainBob;
        if (row.aliceTls) {
            tlsAlice = std::make_unique<TlsClient>(server_.port(), certificate_);
            ASSERT_TRUE(tlsAlice->Handshake());
            tlsAlice->Connect("alice");
            tlsAlice->Sync();
        } else {
            plainAlice = std::make_unique<Client>(server_.port());
            plainAlice->Connect("alice");
            plainAlice->Sync();
        }
        if (row.bobTls) {
            tlsBob = std::make_unique<TlsClient>(server_.port(), certificate_);
            ASSERT_TRUE(tlsBob->Handshake());
            tlsBob->Connect("bob");
            tlsBob->Sync();
        } else {
            plainBob = std::make_unique<Client>(server_.port());
            plainBob->Connect("bob");
            plainBob->Sync();
        }
        const std::string text = "lunch at noon?";
        if (tlsAlice) {
            tlsAlice->Message("bob", text);
        } else {
            plainAlice->Message("bob", text);
        }
        // Handled once the sender's next request is answered.
        if (tlsAlice) {
            tlsAlice->Sync();
        } else {
            plainAlice->Sync();
        }
        const std::vector<std::string> got = tlsBob ? tlsBob->Sync() : plainBob->Sync();
        const std::vector<Delivered> messages = Messages(got);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].sender, "alice");
        EXPECT_EQ(messages[0].text, text);
        // The event log tells the encrypted sessions apart.
        const std::string encrypted = row.aliceTls ? "alice" : row.bobTls ? "bob" : "";
        if (!encrypted.empty()) {
            EXPECT_TRUE(EventLogged("'" + encrypted + "' logged on from 127.0.0.1 over TLS (TLSv1."));
        }
        // And so does stats.
        const std::string stats =
            Output(std::string(MEMOTAK_SERVER_PATH) + " stats --socket " + dir_.File("admin.sock"));
        EXPECT_NE(stats.find("\nconnections_tls " + std::to_string(int(row.aliceTls) + int(row.bobTls)) + "\n"),
                  std::string::npos)
            << stats;
        // Its lines are written before the answers: what is not there now never comes.
        const std::string plain = !row.aliceTls ? "alice" : !row.bobTls ? "bob" : "";
        const std::vector<std::string> lines = FileLines(dir_.File("events"));
        for (std::size_t i = linesBefore; i < lines.size() && !plain.empty(); ++i) {
            EXPECT_EQ(lines[i].find(plain + "' logged on"), std::string::npos) << lines[i];
        }
        server_.Stop();
    }
}

TEST_F(TlsTest, RequiredAnswersAPlainClientWithOneErrorFrameAndCloses)
{
    ASSERT_NO_FATAL_FAILURE(StartTls("required"));
    Client old(server_.port());
    old.Connect("alice");
    const auto frame = old.NextFrame();
    ASSERT_TRUE(frame.has_value());
    const wire::ServerFrame parsed = wire::ParseServerFrame(*frame);
    EXPECT_EQ(parsed.kind, wire::ServerFrame::Kind::Error);
    EXPECT_EQ(parsed.errorText, requiredText);
    EXPECT_FALSE(old.NextFrame().has_value());
    EXPECT_TRUE(old.WaitClosed());
    // The refused client made no user.
    TlsClient bob(server_.port(), certificate_);
    ASSERT_TRUE(bob.Handshake());
    bob.Connect("bob");
    bob.Sync();
    EXPECT_FALSE(Lists(bob.userList(), "alice")) << bob.userList();
    EXPECT_TRUE(Lists(bob.userList(), "bob")) << bob.userList();
}

TEST_F(TlsTest, OffLeavesTlsClientsOutAndPlainOnesIn)
{
    ASSERT_NO_FATAL_FAILURE(StartTls("off", {"--connect-timeout", "1"}));
    TlsClient tls(server_.port(), certificate_);
    EXPECT_FALSE(tls.Handshake());
    Client plain(server_.port());
    plain.Connect("alice");
    plain.Sync();
    EXPECT_TRUE(Lists(plain.userList(), "alice"));
}

TEST_F(TlsTest, OnlyTls12And13AreSpoken)
{
    ASSERT_NO_FATAL_FAILURE(StartTls("required"));
    const struct {
        int maxVersion;
        bool served;
        const char* version;
    } rows[] = {
        {TLS1_VERSION, false, ""},
        {TLS1_1_VERSION, false, ""},
        {TLS1_2_VERSION, true, "TLSv1.2"},
        {TLS1_3_VERSION, true, "TLSv1.3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.maxVersion);
        TlsClient client(server_.port(), certificate_, {.maxVersion = row.maxVersion});
        ASSERT_EQ(client.Handshake(), row.served);
        if (!row.served) continue;
        EXPECT_EQ(client.Version(), row.version);
        client.Connect("alice");
        client.Sync();
        EXPECT_TRUE(Lists(client.userList(), "alice"));
    }
}

// What stops the start, with code 8 and the reason; each its own case.
TEST_F(TlsTest, ACertificateOrKeyThatCannotServeStopsTheStart)
{
    const std::string otherCertificate = dir_.File("other.pem");
    const std::string otherKey = dir_.File("other.key");
    ASSERT_NO_FATAL_FAILURE(MakePair(otherCertificate, otherKey));
    const std::string exposed = dir_.File("exposed.key");
    ASSERT_TRUE(fs::copy_file(key_, exposed));
    ASSERT_EQ(chmod(exposed.c_str(), 0644), 0);
    // Another user's key, 0600: that user can read it. (Only root can make
    // one; the row is left out otherwise.)
    const std::string foreign = dir_.File("foreign.key");
    ASSERT_TRUE(fs::copy_file(key_, foreign));
    const bool asRoot = geteuid() == 0 && chown(foreign.c_str(), 4321, 4321) == 0;
    const struct {
        const char* name;
        std::string certificate;
        std::string key;
        const char* reason;
    } rows[] = {
        {"no certificate file", dir_.File("missing.pem"), key_, "cannot read TLS certificate"},
        {"no key file", certificate_, dir_.File("missing.key"), "cannot read TLS key"},
        {"a key as the certificate", key_, key_, "holds no usable PEM certificate"},
        {"a certificate as the key", certificate_, otherCertificate, "holds no PEM private key"},
        {"a key readable by others", certificate_, exposed, "is open to others than its owner (mode 0644)"},
        {"a key of another certificate", certificate_, otherKey, "does not belong to certificate"},
        {"a key of another user", certificate_, foreign, "belongs to user id 4321"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.key == foreign && !asRoot) continue;
        if (row.key != exposed && fs::exists(row.key)) {
            ASSERT_EQ(chmod(row.key.c_str(), 0600), 0);
        }
        const CliResult result = StartFails(row.certificate, row.key);
        EXPECT_EQ(result.exitCode, 8) << result.errors;
        EXPECT_NE(result.errors.find(row.reason), std::string::npos) << result.errors;
        EXPECT_EQ(result.errors.find("listening on"), std::string::npos) << result.errors;
    }
}

TEST_F(TlsTest, ACertificateNearItsEndIsWarnedOfAtStart)
{
    // MakePair's certificates last two days.
    ASSERT_NO_FATAL_FAILURE(StartTls("optional"));
    EXPECT_TRUE(EventLogged("warning: the TLS certificate expires on "));
}

TEST_F(TlsTest, TlsWithoutACertificateIsAUsageError)
{
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--tls", "required"}, {"--tls", "optional"}, {"--tls-certificate", certificate_},
          {"--tls-key", key_},
          {"--tls", "sometimes", "--tls-certificate", certificate_, "--tls-key", key_}}) {
        std::vector<std::string> args = {"serve", "--port", "0", "--database", dir_.File("memotak.db")};
        args.insert(args.end(), options.begin(), options.end());
        const CliResult result = RunCli(args);
        EXPECT_EQ(result.exitCode, 2) << options[1] << result.errors;
        EXPECT_NE(result.errors.find("--tls"), std::string::npos) << result.errors;
    }
}

TEST_F(TlsTest, HandshakesFromOneAddressAreBounded)
{
    ASSERT_NO_FATAL_FAILURE(StartTls("optional", {"--tls-handshakes-per-minute", "5"}));
    int served = 0;
    for (int i = 0; i < 20; ++i) {
        TlsClient client(server_.port(), certificate_, {.from = "127.0.0.3"});
        if (client.Handshake()) ++served;
    }
    EXPECT_EQ(served, 5);
    EXPECT_TRUE(EventLogged("more than 5 TLS handshakes a minute from its address"));
    // Another address has its own share, and plain clients from the
    // flooding one are still served.
    TlsClient other(server_.port(), certificate_, {.from = "127.0.0.4"});
    EXPECT_TRUE(other.Handshake());
    Client plain(server_.port(), "127.0.0.3");
    plain.Connect("alice");
    plain.Sync();
    EXPECT_TRUE(Lists(plain.userList(), "alice"));
}

TEST_F(TlsTest, AClientThatStopsMidHandshakeIsClosedAtTheConnectTimeout)
{
    ASSERT_NO_FATAL_FAILURE(StartTls("optional", {"--connect-timeout", "1"}));
    const auto started = Clock::now();
    Client stalled(server_.port());
    stalled.Send(ClientHello());
    // The server's hello comes back, then nothing more from this client.
    pollfd entry{stalled.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 5000), 1);
    EXPECT_TRUE(stalled.WaitClosed());
    EXPECT_GE(Clock::now() - started, 1s);
    EXPECT_TRUE(EventLogged("no TLS handshake within 1 s"));
}

// The server's resident memory, in bytes; 0 when it cannot be read.
long ResidentBytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
    }
    return 0;
}

// What an office of encrypted desks costs the server while they sit idle,
// logged on: under 64 kB of its memory each.
TEST_F(TlsTest, AnIdleTlsDeskCostsTheServerUnder64kB)
{
    constexpr int desks = 400;
    ASSERT_NO_FATAL_FAILURE(StartTls("optional", {"--max-connections-per-address", std::to_string(desks),
                                                  "--tls-handshakes-per-minute", "0"}));
    const long before = ResidentBytes(server_.pid());
    ASSERT_GT(before, 0);
    std::vector<std::unique_ptr<TlsClient>> office;
    for (int i = 0; i < desks; ++i) {
        office.push_back(std::make_unique<TlsClient>(server_.port(), certificate_));
        ASSERT_TRUE(office.back()->Handshake()) << "desk " << i;
        office.back()->Connect("desk" + std::to_string(i));
    }
    // The last desk's user list names the first: every log-on has been taken.
    office.back()->Sync();
    ASSERT_TRUE(Lists(office.back()->userList(), "desk0"));
    // Within the second after the last handshake, as the server tidies up.
    long perDesk = 0;
    EXPECT_TRUE(Eventually([&] {
        perDesk = (ResidentBytes(server_.pid()) - before) / desks;
        return perDesk < 64000;
    })) << perDesk << " bytes of the server's memory per idle TLS desk";
    std::printf("idle TLS desk: %ld bytes of the server's memory each (%d desks)\n", perDesk, desks);
}

// After the handshake, the start of a record and no more is held no longer
// than an unfinished frame.
TEST_F(TlsTest, AnUnfinishedRecordWaitsNoLongerThanAFrame)
{
    ASSERT_NO_FATAL_FAILURE(StartTls("optional", {"--frame-timeout", "1"}));
    TlsClient alice(server_.port(), certificate_);
    ASSERT_TRUE(alice.Handshake());
    alice.Connect("alice");
    alice.Sync();
    // An application-data record header for 64 bytes, and 5 of them.
    const std::string partial("\x17\x03\x03\x00\x40hello", 10);
    ASSERT_EQ(send(alice.fd(), partial.data(), partial.size(), MSG_NOSIGNAL), 10);
    const auto sent = Clock::now();
    EXPECT_TRUE(alice.WaitClosed());
    EXPECT_GE(Clock::now() - sent, 1s);
    EXPECT_TRUE(EventLogged("an unfinished TLS record for 1 s"));
}

// A client that asks for new keys while the server's writes to it are held
// up (it is not reading) gets the server's answer in its place in the
// stream: every frame after it still arrives whole.
TEST_F(TlsTest, AKeyUpdateWhileTheServerWaitsToWriteKeepsTheStreamWhole)
{
    ASSERT_NO_FATAL_FAILURE(StartTls("optional", {"--requests-per-second", "0"}));
    TlsClient alice(server_.port(), certificate_);
    ASSERT_TRUE(alice.Handshake());
    ASSERT_EQ(alice.Version(), "TLSv1.3");
    alice.Connect("alice");
    alice.Sync();
    Client bob(server_.port());
    bob.Connect("bob");
    bob.Sync();
    // Far more than the server's send buffer and alice's receive buffer
    // hold together, far less than what the server keeps for one reader.
    const int count = 120;
    const auto text = [](int i) { return "note " + std::to_string(i) + " " + std::string(3000, 'k'); };
    for (int i = 0; i < count; ++i) bob.Message("alice", text(i));
    bob.Sync();  // all of them are alice's, and her socket is full
    ASSERT_TRUE(alice.RequestKeyUpdate());
    alice.Message("bob", "after the key update");
    for (int i = 0; i < count; ++i) {
        const auto frame = alice.NextFrame();
        ASSERT_TRUE(frame) << "frame " << i << " of " << count;
        const wire::ServerFrame parsed = wire::ParseServerFrame(*frame);
        ASSERT_EQ(parsed.kind, wire::ServerFrame::Kind::Message) << i;
        EXPECT_EQ(parsed.text, text(i));
    }
    alice.Sync();
    EXPECT_TRUE(Lists(alice.userList(), "bob")) << alice.userList();
    bool heard = false;
    while (const auto frame = bob.NextFrame()) {
        const wire::ServerFrame parsed = wire::ParseServerFrame(*frame);
        if (parsed.kind == wire::ServerFrame::Kind::Message && parsed.text == "after the key update") {
            heard = true;
            break;
        }
    }
    EXPECT_TRUE(heard);
}

// Plain frame bytes after a TLS hello are handshake garbage: the
// handshake fails and no CONNECT in them reaches the room.
TEST_F(TlsTest, PlainFramesNeverReachTheRoomOfATlsSession)
{
    ASSERT_NO_FATAL_FAILURE(StartTls("optional"));
    const std::string connect = wire::BuildRequest(wire::RequestKind::Connect, "mallory", "TESTPC");
    const std::string rows[] = {
        std::string("\x16") + connect,                 // a record byte, then a frame
        ClientHello() + connect,                       // a real hello, then a frame instead of the rest
        std::string("\x16\x03\x01\x00\x05", 5) + connect  // a record header around the frame
    };
    for (const std::string& bytes : rows) {
        Client sneaky(server_.port());
        sneaky.Send(bytes);
        EXPECT_TRUE(sneaky.WaitClosed());
    }
    EXPECT_TRUE(EventLogged("TLS handshake failed"));
    Client alice(server_.port());
    alice.Connect("alice");
    alice.Sync();
    EXPECT_FALSE(Lists(alice.userList(), "mallory")) << alice.userList();
}

TEST_F(TlsTest, TlsInitMakesACertificateTheServerServesAndPrintsItsFingerprint)
{
    const std::string certificate = dir_.File("made.pem");
    const std::string key = dir_.File("made.key");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = Spawn({"tls-init", "--config", "/dev/null", "--tls-certificate", certificate, "--tls-key", key,
                             "localhost", "memotak.example"},
                            out[1], -1);
    close(out[1]);
    std::string printed;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(ExitCode(status), 0);
    EXPECT_TRUE(std::regex_match(printed, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}\n"))) << printed;
    const std::string fingerprint = Output("openssl x509 -noout -fingerprint -sha256 -in " + certificate);
    EXPECT_EQ(fingerprint, "sha256 Fingerprint=" + printed);
    const std::string names = Output("openssl x509 -noout -ext subjectAltName -in " + certificate);
    EXPECT_NE(names.find("DNS:localhost"), std::string::npos) << names;
    EXPECT_NE(names.find("DNS:memotak.example"), std::string::npos) << names;
    for (const std::string& file : {certificate, key}) {
        struct stat status {};
        ASSERT_EQ(stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u) << file;
    }
    // A second run keeps the pair the desks pin.
    const CliResult again = RunCli({"tls-init", "--config", "/dev/null", "--tls-certificate", certificate, "--tls-key",
                                    key});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.errors.find("exists"), std::string::npos) << again.errors;
    EXPECT_EQ(Output("openssl x509 -noout -fingerprint -sha256 -in " + certificate), fingerprint);

    ASSERT_NO_FATAL_FAILURE(StartServer({"--tls-certificate", certificate, "--tls-key", key, "--tls", "required"}));
    EXPECT_TRUE(EventLogged("SHA-256 fingerprint " + printed.substr(0, printed.size() - 1)));
    TlsClient alice(server_.port(), certificate);
    ASSERT_TRUE(alice.Handshake());
    alice.Connect("alice");
    alice.Sync();
    EXPECT_TRUE(Lists(alice.userList(), "alice"));
}

// With a server config, tls-init puts the pair where that config has the
// server read it.
TEST_F(TlsTest, TlsInitWritesWhereTheConfigSays)
{
    const std::string certificate = dir_.File("from-config.pem");
    const std::string key = dir_.File("from-config.key");
    const std::string config = dir_.File("server.conf");
    std::ofstream(config) << "listen = [\"127.0.0.1\"]\nport = 5555\ngroup = [\"sales: alice, bob\"]\n"
                          << "tls-certificate = \"" << certificate << "\"\ntls-key = \"" << key << "\"\ntls = \"required\"\n";
    const CliResult made = RunCli({"tls-init", "--config", config});
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    EXPECT_TRUE(fs::exists(certificate));
    EXPECT_TRUE(fs::exists(key));
    const CliResult usage = RunCli({"tls-init", "--config", config, "--days", "0"});
    EXPECT_EQ(usage.exitCode, 2) << usage.errors;
}

}  // namespace

// The sign-on between the certificate check and CONNECT, against the sign-on
// servers of the TLS peer (tests/shared/tls_peer.py) and, for Kerberos, the
// realm that run_signon_test.sh makes: nothing of the user's before it is
// done, first-use secrets kept per server and user and replaced at each
// sign-on, Kerberos with the user's ticket, refusals told once while the
// connection retries, a hostile server's steps ending the exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <optional>

#include "Base64.h"
#include "MainDlg.h"
#include "ModalDriver.h"
#include "ServerSocket.h"
#include "SignOnSecrets.h"
#include "SystemTray.h"
#include "TableRows.h"
#include "TestRootStore.h"
#include "TestTlsPeer.h"
#include "WinTestSupport.h"

namespace {

// Handed by address to each socket the fixture makes, so the callbacks stay private and are
// reached only through IServerEvents, while the tests read the lists. The list in which a text
// lands tells whether the program or the server worded it. Nothing is cleared between sockets:
// within one test the counts run on across several connections.
class RecordedEvents : public IServerEvents {
public:
    std::vector<Message> messages;
    // What the user is told: the program's own texts and the server's.
    std::vector<std::string> refusals;
    std::vector<std::string> serverErrors;

private:
    void OnMessageReceived(const Message& message) override { messages.push_back(message); }
    void OnServerError(const CString& text) override { serverErrors.push_back(text.Str()); }
    // Ignored on purpose of counting: the tests see lost connections and retries through the
    // peer's Accepted count instead.
    void OnReadFailed() override {}
    void OnSecureConnectionRefused(const CString& text) override { refusals.push_back(text.Str()); }
};

class PeerEnvironment : public testing::Environment {
public:
    // Static so that the fixture can ask without holding the environment object. It stays false
    // when the peer is not ready or the store refuses the root, and SignOnTest::SetUp then fails
    // the test.
    static inline bool caAdded = false;
    void SetUp() override
    {
        if (TlsPeer::Get().Ready()) caAdded = ChangeMachineRoot(TlsPeer::Get().CaDer(), true);
    }
    void TearDown() override
    {
        // Only a root that this run put in is taken out again, and that happens while the peer,
        // which supplies the certificate bytes, is still there.
        if (caAdded) ChangeMachineRoot(TlsPeer::Get().CaDer(), false);
        TlsPeer::Get().Stop();
    }
};
// GoogleTest takes ownership of the environment and deletes it. Registering in a static
// initialiser puts it in place before the tests are run.
testing::Environment* const peerEnvironment = testing::AddGlobalTestEnvironment(new PeerEnvironment);

std::string Variable(const char* name)
{
    char value[MAX_PATH] = {};
    const DWORD length = ::GetEnvironmentVariableA(name, value, sizeof value);
    // On success the call returns the length without the terminating null; for a buffer too small
    // it returns the size needed, null included. With 260 bytes, a value of 259 characters returns
    // 259 and is taken, while one of 260 returns 261 and gives an empty string, the same as a
    // variable that is not set.
    return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

// The secrets of this test program, under a key of its own.
const std::string secretsKey = "Software\\Tarvenix\\MemotakTest\\SignOn-" + std::to_string(::GetCurrentProcessId());

class SignOnTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A machine without Python skips, but one with Python whose peer did not start fails, so a
        // broken peer cannot pass for a missing tool. Either way the test body does not run,
        // though TearDown does.
        if (!HostProgramExists("/usr/bin/python3")) GTEST_SKIP() << "no Python on this machine to play the server";
        ASSERT_TRUE(TlsPeer::Get().Ready()) << "the TLS peer did not start";
        ASSERT_TRUE(PeerEnvironment::caAdded);
    }
    // Each test must begin with no secret kept. A test that never stored one has no key here, and
    // the error for that is ignored.
    void TearDown() override { ::RegDeleteTreeA(HKEY_CURRENT_USER, secretsKey.c_str()); }

    TlsPeer& Peer() { return TlsPeer::Get(); }

    // A connection (a new one: the program started afresh) towards the
    // peer of `kind` as "localhost".
    CServerSocket& Start(const std::string& kind, const std::string& principal = {})
    {
        kind_ = kind;
        // The peer's log for a kind runs on over its connections, so its present length marks
        // where this one's share begins: with 120 bytes logged so far, Received() returns what
        // follows offset 120.
        receivedBefore_ = Peer().Received(kind).size();
        // This ends the life of the socket an earlier Start returned. Tests that need something of
        // it, such as the user name, copy it before they call Start again.
        connection_.reset();
        connection_.emplace(&events, ConnectionSecurity{true, {}, principal, secretsKey});
        EXPECT_TRUE(connection_->Create());
        port_ = Peer().Port(kind);
        connection_->TryConnect("localhost", port_);
        return *connection_;
    }

    // The main window's ticks until `done`.
    bool TickUntil(const std::function<bool()>& done, int ticks = 20)
    {
        // A tick pumps messages for at most a second and ends early once `done` holds, so 20 ticks
        // are a limit of about 20 seconds, not a fixed wait. As `connected` is still 0 during a
        // sign-on, TryConnect is also called in the middle of an exchange and must leave it
        // undisturbed; the five-second wait for an older server relies on that.
        for (int i = 0; i < ticks; ++i) {
            if (PumpUntil(done, 1000)) return true;
            if (!connection_->connected) connection_->TryConnect("localhost", port_);
        }
        // The last TryConnect comes after the last pump, so the condition gets one more look.
        return done();
    }

    // What the server decrypted since Start.
    std::string Received() { return Peer().Received(kind_).substr(receivedBefore_); }

    // Reads the registry through a store object of its own, so it shows what was really written
    // and not what the socket remembers. Nothing stored and something unreadable both give
    // nullopt. The entry is found by port and user name, so a connection must have been made
    // first.
    std::optional<std::vector<std::uint8_t>> Kept()
    {
        const CSignOnSecrets::Read read = CSignOnSecrets(secretsKey).Find("localhost", port_, connection_->userName.Str());
        if (read.kind != CSignOnSecrets::Read::Kind::Secret) return std::nullopt;
        return read.secret;
    }

    // Declared before connection_ and therefore destroyed after it: the socket holds a pointer to
    // this object for its whole life.
    RecordedEvents events;
    std::optional<CServerSocket> connection_;
    std::string kind_;
    unsigned short port_ = 0;
    size_t receivedBefore_ = 0;
};

// The frame is 34 bytes long, from the opening \x02 to the closing \x03, and names the two methods
// the client offers.
const std::string hello = "\x02SIGNON\nHELLO\nkerberos first-use\n\x03";

TEST_F(SignOnTest, ServerWithoutSignOnGetsHelloThenConnect)
{
    CServerSocket& connection = Start("good");
    ASSERT_TRUE(TickUntil([&] { return !events.messages.empty(); }));
    EXPECT_EQ(connection.connected, 1);
    EXPECT_EQ(connection.signedOn, 0);
    const std::string received = Received();
    // rfind with position 0 can match only at the very start, so this is a "begins with" test. The
    // next check wants CONNECT at offset 34, right behind the hello, which proves that nothing was
    // sent in between. Its literal is split after \x02 because C is a hexadecimal digit: written
    // in one piece, \x02C would be the single character 0x2C, a comma.
    EXPECT_EQ(received.rfind(hello, 0), 0u) << received;
    EXPECT_EQ(received.find("\x02" "CONNECT\n" + connection.userName.Str() + "\n"), hello.size()) << received;
    EXPECT_TRUE(events.refusals.empty());
}

TEST_F(SignOnTest, ServerOfThePreviousReleaseGetsConnectAfterFiveSeconds)
{
    CServerSocket& connection = Start("previous");
    ASSERT_TRUE(TickUntil([&] { return connection.SigningOn(); }));
    // Taken when the pump notices the sign-on, a little after the hello really went out. The
    // measured wait can thus fall short of five seconds, hence the lower bound of 4900 ms.
    const auto helloSent = std::chrono::steady_clock::now();
    ASSERT_TRUE(TickUntil([&] { return connection.connected == 1; }));
    const auto waited = std::chrono::steady_clock::now() - helloSent;
    // Nothing of the user's went before the server had its five seconds.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 4900);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 8000);
    ASSERT_TRUE(TickUntil([&] { return !events.messages.empty(); }));
    EXPECT_EQ(Received().rfind(hello + "\x02" "CONNECT\n", 0), 0u) << Received();
    EXPECT_TRUE(events.refusals.empty());
    EXPECT_TRUE(events.serverErrors.empty());
}

TEST_F(SignOnTest, FirstUseKeepsEachNewSecretAndBringsItNextTime)
{
    // The peer keeps a name bound to its secret from one test to the next, while TearDown deletes
    // the client's copy. Without the release, a name bound by an earlier test would be refused
    // here.
    Peer().ReleaseFirstUseNames();
    CServerSocket& first = Start("firstuse");
    ASSERT_TRUE(TickUntil([&] { return !events.messages.empty(); })) << testing::PrintToString(events.serverErrors);
    EXPECT_EQ(first.signedOn, 1);
    EXPECT_EQ(first.signedOnName.Str(), first.userName.Str());
    // The first time it had no secret to bring.
    const std::string user = first.userName.Str();
    // With no secret to bring, the line after the user name is empty, so \x03 follows the newline
    // directly. In the second sign-on the Base64 text stands in that place.
    EXPECT_NE(Received().find("\x02SIGNON\nFIRST-USE\n" + user + "\n\x03"), std::string::npos) << Received();
    const std::optional<std::vector<std::uint8_t>> issued = Kept();
    ASSERT_TRUE(issued);
    EXPECT_EQ(issued->size(), 32u);
    // Started afresh, it brings the one kept and keeps the next.
    events.messages.clear();
    Start("firstuse");
    ASSERT_TRUE(TickUntil([&] { return !events.messages.empty(); })) << testing::PrintToString(events.serverErrors);
    EXPECT_NE(Received().find("\x02SIGNON\nFIRST-USE\n" + user + "\n" + EncodeBase64(*issued) + "\x03"),
              std::string::npos);
    const std::optional<std::vector<std::uint8_t>> next = Kept();
    ASSERT_TRUE(next);
    EXPECT_NE(*next, *issued);
    EXPECT_TRUE(events.serverErrors.empty());
    EXPECT_TRUE(events.refusals.empty());
}

TEST_F(SignOnTest, AReplayedSecretIsRefusedOnceUntilTheNameIsReleased)
{
    Peer().ReleaseFirstUseNames();
    Start("firstuse");
    ASSERT_TRUE(TickUntil([&] { return !events.messages.empty(); }));
    // Copied now because each further sign-on overwrites the entry. The first sign-on leaves this
    // secret, the second and third each put a new one in its place, and the Store below then puts
    // the first one back.
    const std::vector<std::uint8_t> old = *Kept();
    Start("firstuse");
    ASSERT_TRUE(TickUntil([&] { return events.messages.size() >= 2; }));
    Start("firstuse");
    ASSERT_TRUE(TickUntil([&] { return events.messages.size() >= 3; }));
    // A secret two sign-ons old is a replay.
    ASSERT_EQ(CSignOnSecrets(secretsKey).Store("localhost", port_, connection_->userName.Str(), old), 0u);
    CServerSocket& connection = Start("firstuse");
    // Counted after Start, so three more acceptances mean at least three retries whether or not
    // the first attempt is already in the count. The short pump afterwards lets the last answer
    // arrive before the errors are counted.
    const size_t before = Peer().Accepted("firstuse");
    ASSERT_TRUE(TickUntil([&] { return Peer().Accepted("firstuse") >= before + 3; }, 30));
    PumpFor(300);
    ASSERT_EQ(events.serverErrors.size(), 1u) << testing::PrintToString(events.serverErrors);
    EXPECT_NE(events.serverErrors[0].find("users --reset"), std::string::npos) << events.serverErrors[0];
    EXPECT_EQ(connection.connected, 0);
    EXPECT_EQ(events.messages.size(), 3u);
    EXPECT_EQ(Received().find("CONNECT"), std::string::npos);
    // The administrator releases the name: the next retry binds it anew.
    Peer().ReleaseFirstUseNames();
    // The same socket goes on, with no new Start: being refused must not stop its retries. The
    // error count stays at 1 to the end.
    ASSERT_TRUE(TickUntil([&] { return events.messages.size() >= 4; }));
    EXPECT_EQ(connection.signedOn, 1);
    EXPECT_NE(*Kept(), old);
    EXPECT_EQ(events.serverErrors.size(), 1u);
}

TEST_F(SignOnTest, AnUnreadableSecretIsToldAndTheSignOnGoesOn)
{
    Peer().ReleaseFirstUseNames();
    // Start comes first because the value's name needs the port and user name it sets. No messages
    // are pumped until the junk is written, and the test counts on the socket not looking for its
    // secret before then.
    CServerSocket& connection = Start("firstuse");
    // A value that is no protected secret.
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExA(HKEY_CURRENT_USER, secretsKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                nullptr),
              ERROR_SUCCESS);
    const std::string name = CSignOnSecrets::ValueName("localhost", port_, connection.userName.Str());
    const BYTE junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
    ::RegSetValueExA(key, name.c_str(), 0, REG_BINARY, junk, sizeof junk);
    ::RegCloseKey(key);
    ASSERT_TRUE(TickUntil([&] { return !events.messages.empty(); }));
    ASSERT_EQ(events.refusals.size(), 1u);
    EXPECT_NE(events.refusals[0].find("cannot be read"), std::string::npos) << events.refusals[0];
    // The new secret took its place.
    ASSERT_TRUE(Kept());
}

TEST_F(SignOnTest, ALogOnAsAnotherThanTheSignedOnNameIsToldOnceWhileRetrying)
{
    CServerSocket& connection = Start("impostor");
    ASSERT_TRUE(TickUntil([&] { return !events.serverErrors.empty(); }));
    const size_t before = Peer().Accepted("impostor");
    ASSERT_TRUE(TickUntil([&] { return Peer().Accepted("impostor") >= before + 3; }, 30)) << "no more attempts";
    PumpFor(300);
    ASSERT_EQ(events.serverErrors.size(), 1u) << testing::PrintToString(events.serverErrors);
    EXPECT_EQ(events.serverErrors[0], "Signed on as bob; cannot log on as " + connection.userName.Str());
    EXPECT_TRUE(events.messages.empty());
}

TEST_F(SignOnTest, ASecretThatCannotBeKeptIsToldAndTheSignOnGoesOn)
{
    Peer().ReleaseFirstUseNames();
    // A key the registry cannot make (a name past its bound of 255).
    const std::string unusable = "Software\\Tarvenix\\MemotakTest\\" + std::string(300, 'k');
    // Shows first that storing under this key really fails; otherwise the test would prove
    // nothing. Start is not used here because it always passes secretsKey.
    ASSERT_NE(CSignOnSecrets(unusable).Store("localhost", 1, "x", {1, 2, 3}), 0u) << "the registry took the key";
    kind_ = "firstuse";
    receivedBefore_ = Peer().Received(kind_).size();
    connection_.emplace(&events, ConnectionSecurity{true, {}, {}, unusable});
    ASSERT_TRUE(connection_->Create());
    port_ = Peer().Port(kind_);
    connection_->TryConnect("localhost", port_);
    ASSERT_TRUE(TickUntil([&] { return !events.messages.empty(); }));
    EXPECT_EQ(connection_->signedOn, 1);
    const bool toldNotKept = std::any_of(events.refusals.begin(), events.refusals.end(), [](const std::string& text) {
        return text.find("could not be kept") != std::string::npos;
    });
    EXPECT_TRUE(toldNotKept) << testing::PrintToString(events.refusals);
}

bool HasRealm() { return !Variable("MEMOTAK_TEST_KEYTAB").empty(); }

TEST_F(SignOnTest, KerberosSignsOnWithTheUsersTicket)
{
    if (!HasRealm()) GTEST_SKIP() << "no Kerberos realm (run through run_signon_test.sh)";
    CServerSocket& connection = Start("kerberos");
    ASSERT_TRUE(TickUntil([&] { return !events.messages.empty(); }))
        << testing::PrintToString(events.refusals) << testing::PrintToString(events.serverErrors);
    EXPECT_EQ(connection.signedOn, 1);
    EXPECT_EQ(connection.signedOnName.Str(), connection.userName.Str());
    EXPECT_NE(Peer().SignOns("kerberos").find("done " + connection.userName.Str()), std::string::npos);
    const std::string received = Received();
    const size_t token = received.find("\x02SIGNON\nKERBEROS\n");
    ASSERT_NE(token, std::string::npos) << received;
    EXPECT_GT(received.find("\x02" "CONNECT\n"), token);
    EXPECT_TRUE(events.refusals.empty());
}

TEST_F(SignOnTest, NoTicketIsToldOnceAndTheTicketIsTakenWhenItComes)
{
    if (!HasRealm()) GTEST_SKIP() << "no Kerberos realm (run through run_signon_test.sh)";
    // Wine's Z: drive is the host's root directory, so a host path such as /tmp/cc opens as
    // Z:/tmp/cc.
    const std::string cache = "Z:" + Variable("MEMOTAK_TEST_CCACHE");
    const std::string away = cache + ".away";
    ASSERT_TRUE(::MoveFileA(cache.c_str(), away.c_str()));
    CServerSocket& connection = Start("kerberos");
    const size_t before = Peer().Accepted("kerberos");
    ASSERT_TRUE(TickUntil([&] { return Peer().Accepted("kerberos") >= before + 3; }, 30));
    PumpFor(300);
    // Moved back ahead of the checks below, since a failed ASSERT leaves the function at once and
    // later Kerberos tests would find no ticket.
    const bool back = ::MoveFileA(away.c_str(), cache.c_str());
    ASSERT_TRUE(back);
    ASSERT_EQ(events.refusals.size(), 1u) << testing::PrintToString(events.refusals);
    EXPECT_NE(events.refusals[0].find("no Kerberos ticket"), std::string::npos) << events.refusals[0];
    EXPECT_EQ(Received().find("CONNECT"), std::string::npos);
    EXPECT_EQ(connection.connected, 0);
    // The ticket is back: the next retry signs on, with nothing more told.
    ASSERT_TRUE(TickUntil([&] { return !events.messages.empty(); }));
    EXPECT_EQ(connection.signedOn, 1);
    EXPECT_EQ(events.refusals.size(), 1u);
}

TEST_F(SignOnTest, APrincipalTheRealmDoesNotKnowIsNamedInTheBox)
{
    if (!HasRealm()) GTEST_SKIP() << "no Kerberos realm (run through run_signon_test.sh)";
    CServerSocket& connection = Start("kerberos", "memotak/nowhere.invalid");
    const size_t before = Peer().Accepted("kerberos");
    ASSERT_TRUE(TickUntil([&] { return Peer().Accepted("kerberos") >= before + 3; }, 30));
    PumpFor(300);
    ASSERT_EQ(events.refusals.size(), 1u) << testing::PrintToString(events.refusals);
    EXPECT_NE(events.refusals[0].find("\"memotak/nowhere.invalid\""), std::string::npos) << events.refusals[0];
    EXPECT_EQ(connection.connected, 0);
    EXPECT_EQ(Received().find("CONNECT"), std::string::npos);
}

TEST_F(SignOnTest, AServerTokenThatIsNoTokenEndsTheExchange)
{
    if (!HasRealm()) GTEST_SKIP() << "no Kerberos realm (run through run_signon_test.sh)";
    CServerSocket& connection = Start("hostile");
    const size_t before = Peer().Accepted("hostile");
    ASSERT_TRUE(TickUntil([&] { return Peer().Accepted("hostile") >= before + 3; }, 30));
    PumpFor(300);
    ASSERT_EQ(events.refusals.size(), 1u) << testing::PrintToString(events.refusals);
    EXPECT_NE(events.refusals[0].find("went wrong"), std::string::npos) << events.refusals[0];
    EXPECT_EQ(connection.connected, 0);
    EXPECT_EQ(Received().find("CONNECT"), std::string::npos);
}

// A timer callback is a plain function with no argument for the caller's data, so the count has to
// live outside the test.
int silentKdcTicks = 0;
void CALLBACK CountTick(HWND, UINT, UINT_PTR, DWORD) { ++silentKdcTicks; }

// A ticket's fetch from a domain controller that does not answer (here a
// KDC port that takes the connection and says nothing) keeps
// InitializeSecurityContext for tens of seconds: the windows' messages go
// on meanwhile, and nothing of the user's goes to the server.
TEST_F(SignOnTest, ADomainControllerThatDoesNotAnswerHoldsUpNoWindow)
{
    if (!HasRealm()) GTEST_SKIP() << "no Kerberos realm (run through run_signon_test.sh)";
    const std::string config = "Z:" + Variable("KRB5_CONFIG");
    const std::string original = ReadWholeFile(config);
    ASSERT_FALSE(original.empty());
    LoopbackListener silentKdc;
    ASSERT_TRUE(silentKdc.Listening());
    std::string silent;
    std::istringstream lines(original);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("kdc = 127.0.0.1:") != std::string::npos) {
            line = line.substr(0, line.find("127.0.0.1:")) + "127.0.0.1:" + std::to_string(silentKdc.Port());
        }
        silent += line + "\n";
    }
    const auto write = [&](const std::string& text) {
        // Binary mode keeps the line ends as \n. The stream closes when the lambda returns, so the
        // whole text is in the file before the next step.
        std::ofstream out(config, std::ios::binary | std::ios::trunc);
        out << text;
    };
    write(silent);
    // A principal whose ticket is not in the cache: it must be fetched.
    CServerSocket& connection = Start("kerberos", "memotak/silent.test");
    ASSERT_TRUE(TickUntil([&] { return Received().find("\x02SIGNON\nHELLO\n") != std::string::npos; }));
    // A timer of the thread, as the program's windows have theirs.
    silentKdcTicks = 0;
    int& ticks = silentKdcTicks;
    const UINT_PTR timer = ::SetTimer(nullptr, 0, 50, &CountTick);
    // Timer callbacks run only when this thread dispatches messages, so 20 ticks of 50 ms, about
    // one second, show that the pump was not held up. The limit of ten seconds leaves room for a
    // slow machine.
    const bool answered = PumpUntil([&] { return ticks >= 20; }, 10000);
    ::KillTimer(nullptr, timer);
    // Read before the configuration is restored: the ticks count as proof only if the fetch was
    // still under way when they had all come.
    const bool stillWaiting = connection.SigningOn();
    write(original);
    EXPECT_TRUE(answered) << ticks << " ticks";
    EXPECT_TRUE(stillWaiting) << "the ticket's fetch ended (or never began) while the windows were served";
    EXPECT_EQ(connection.connected, 0);
    EXPECT_EQ(Received().find("CONNECT"), std::string::npos);
}

// The main window signed on: the tray tip names the user the server took.
TEST_F(SignOnTest, TrayTipSaysWhoIsSignedOn)
{
    Peer().ReleaseFirstUseNames();
    RecordingApp app;
    CSystemTray tray;
    CMainDlg main{Settings{CString("localhost"), Peer().Port("firstuse"), 1, 1, CString()}, tray};
    std::string tip;
    // The step is tried again until it returns true, first for want of a window or sign-on, then
    // until the tip has caught up. The tip is copied before the dialog is told to close, and the
    // command is posted so that the dialog ends from its own loop, after this step has returned.
    ModalDriver driver({[&] {
        if (main.GetSafeHwnd() == nullptr || main.Connection().signedOn != 1) return false;
        tip = tray.IconData().szTip;
        if (tip.find("signed on") == std::string::npos) return false;
        main.PostMessage(WM_COMMAND, IDCANCEL);
        return true;
    }});
    // Returns once the driver's IDCANCEL has closed the dialog. The default key is deleted
    // afterwards by hand, as TearDown clears only secretsKey.
    main.DoModal();
    ::RegDeleteTreeA(HKEY_CURRENT_USER, CSignOnSecrets::defaultKey);
    EXPECT_TRUE(driver.Done()) << "tip " << tray.IconData().szTip;
    EXPECT_EQ(tip, "Memotak: signed on as " + main.Connection().userName.Str() + ", encrypted");
    EXPECT_TRUE(app.boxes.empty());
}

}  // namespace

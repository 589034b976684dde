// The encrypted connection against TLS peers that play the server
// (tests/shared/tls_peer.py, reached through its recording proxies): a
// trusted or pinned server gets CONNECT and delivers a note with nothing of
// either readable on the wire; a server that fails the check, or is no TLS
// server at all, is refused before anything of the program's is sent, and
// told once per kind of refusal; hostile records end the connection.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "MainDlg.h"
#include "ModalDriver.h"
#include "ServerSocket.h"
#include "SystemTray.h"
#include "TableRows.h"
#include "TestRootStore.h"
#include "TestTlsPeer.h"
#include "WinTestSupport.h"

namespace {

// What the connection hands on, as its owner sees it.
class RecordedEvents : public IServerEvents {
public:
    std::vector<Message> messages;
    std::vector<std::string> refusals;
    int failedReads = 0;

private:
    void OnMessageReceived(const Message& message) override { messages.push_back(message); }
    void OnServerError(const CString&) override {}
    void OnReadFailed() override { ++failedReads; }
    void OnSecureConnectionRefused(const CString& text) override { refusals.push_back(text.Str()); }
};

// The peer and the test CA for the whole run of the program: started
// before the first test, the CA in the Root store before any chain is
// built, both gone after the last.
class PeerEnvironment : public testing::Environment {
public:
    static inline bool caAdded = false;

    void SetUp() override
    {
        TlsPeer& peer = TlsPeer::Get();
        if (peer.Ready()) caAdded = ChangeMachineRoot(peer.CaDer(), true);
    }

    void TearDown() override
    {
        TlsPeer& peer = TlsPeer::Get();
        if (caAdded) ChangeMachineRoot(peer.CaDer(), false);
        peer.Stop();
    }
};

testing::Environment* const peerEnvironment = testing::AddGlobalTestEnvironment(new PeerEnvironment);

class TlsConnectionTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!HostProgramExists("/usr/bin/python3")) GTEST_SKIP() << "no Python on this machine to play the server";
        ASSERT_TRUE(TlsPeer::Get().Ready()) << "the TLS peer did not start";
        ASSERT_TRUE(PeerEnvironment::caAdded) << "the test CA did not go into the machine's Root store";
    }

    TlsPeer& Peer() { return TlsPeer::Get(); }

    // A connection with these settings, started towards the peer of `kind`
    // under the name "localhost".
    CServerSocket& Start(const std::string& kind, const std::string& pin = {})
    {
        // The peer's files hold what earlier tests sent too.
        receivedBefore_ = Peer().Received(kind).size();
        upstreamBefore_ = Peer().Upstream(kind).size();
        connection_.emplace(&events, ConnectionSecurity{true, pin});
        EXPECT_TRUE(connection_->Create());
        port_ = Peer().Port(kind);
        connection_->TryConnect("localhost", port_);
        return *connection_;
    }

    // Ticks of the main window's timer until `done`.
    bool TickUntil(const std::function<bool()>& done, int ticks = 20)
    {
        for (int i = 0; i < ticks; ++i) {
            if (PumpUntil(done, 500)) return true;
            if (!connection_->connected) connection_->TryConnect("localhost", port_);
        }
        return done();
    }

    RecordedEvents events;
    std::optional<CServerSocket> connection_;
    unsigned short port_ = 0;
    size_t receivedBefore_ = 0;
    size_t upstreamBefore_ = 0;
};

const char* const messageText = "secret note over TLS";

TEST_F(TlsConnectionTest, TrustedServerGetsConnectOverTlsAndDeliversANote)
{
    CServerSocket& connection = Start("good");
    ASSERT_TRUE(TickUntil([&] { return !events.messages.empty(); })) << testing::PrintToString(events.refusals);
    EXPECT_EQ(connection.connected, 1);
    EXPECT_EQ(connection.encrypted, 1);
    EXPECT_EQ(std::string(events.messages[0].text), messageText);
    EXPECT_TRUE(events.refusals.empty());
    // The server read CONNECT, and a request sent now, in the clear only
    // after decryption.
    ASSERT_TRUE(connection.SendMessageTo("mjones", "the reply"));
    ASSERT_TRUE(PumpUntil([&] { return Peer().Received("good").find("the reply") != std::string::npos; }));
    // CONNECT behind the sign-on's HELLO, which the server answered.
    const std::string received = Peer().Received("good");
    EXPECT_EQ(received.rfind("\x02SIGNON\nHELLO\n", 0), 0u) << received;
    EXPECT_NE(received.find("\x03\x02" "CONNECT\n" + connection.userName.Str() + "\n"), std::string::npos) << received;
    // On the wire between them nothing of either could be read.
    const std::string up = Peer().Upstream("good");
    const std::string down = Peer().Downstream("good");
    EXPECT_FALSE(up.empty());
    EXPECT_EQ(up.find("CONNECT"), std::string::npos);
    EXPECT_EQ(up.find("the reply"), std::string::npos);
    EXPECT_EQ(down.find(messageText), std::string::npos);
    EXPECT_EQ(down.find("MESSAGE"), std::string::npos);
}

TEST_F(TlsConnectionTest, PinnedServerOutsideTheTrustStoreIsTaken)
{
    // Lower case without colons: the forms are the administrator's.
    std::string pin = Peer().Fingerprint("selfsigned");
    std::erase(pin, ':');
    for (char& c : pin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    CServerSocket& connection = Start("selfsigned", pin);
    ASSERT_TRUE(TickUntil([&] { return !events.messages.empty(); })) << testing::PrintToString(events.refusals);
    EXPECT_EQ(connection.encrypted, 1);
    EXPECT_EQ(std::string(events.messages[0].text), messageText);
    EXPECT_EQ(Peer().Downstream("selfsigned").find(messageText), std::string::npos);
}

struct RefusalCase {
    const char* name;
    const char* kind;
    // The pin: none, or the fingerprint of this kind's certificate, or text.
    const char* pinOf;
    const char* pinText;
    const char* told;
};

class Refusals : public TlsConnectionTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, AreToldOnceAndNothingOfTheProgramsIsSent)
{
    const RefusalCase& row = GetParam();
    std::string pin = row.pinText != nullptr ? row.pinText : "";
    if (row.pinOf != nullptr) pin = Peer().Fingerprint(row.pinOf);
    CServerSocket& connection = Start(row.kind, pin);
    ASSERT_TRUE(TickUntil([&] { return !events.refusals.empty(); }, 30));
    EXPECT_NE(events.refusals[0].find(row.told), std::string::npos) << events.refusals[0];
    EXPECT_NE(events.refusals[0].find("\"localhost\""), std::string::npos) << events.refusals[0];
    // It goes on trying every second, without telling again.
    const size_t before = Peer().Accepted(row.kind);
    ASSERT_TRUE(TickUntil([&] { return Peer().Accepted(row.kind) >= before + 2; }, 30)) << "no more attempts";
    PumpFor(300);
    EXPECT_EQ(events.refusals.size(), 1u) << testing::PrintToString(events.refusals);
    EXPECT_EQ(connection.connected, 0);
    EXPECT_EQ(connection.encrypted, 0);
    EXPECT_TRUE(events.messages.empty());
    // The server decrypted nothing, and nothing went in the clear.
    EXPECT_EQ(Peer().Received(row.kind).substr(receivedBefore_), "");
    const std::string up = Peer().Upstream(row.kind).substr(upstreamBefore_);
    EXPECT_EQ(up.find("CONNECT"), std::string::npos);
    EXPECT_EQ(up.find(connection.userName.Str()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, Refusals,
    testing::Values(RefusalCase{"UntrustedIssuer", "untrusted", nullptr, nullptr, "not trusted"},
                    RefusalCase{"SelfSignedNotPinned", "selfsigned", nullptr, nullptr, "not trusted"},
                    RefusalCase{"WrongName", "wrongname", nullptr, nullptr, "not made out to the name"},
                    RefusalCase{"Expired", "expired", nullptr, nullptr, "expired"},
                    RefusalCase{"WrongPin", "good", "selfsigned", nullptr, "not the one this computer"},
                    RefusalCase{"PinOfNoCertificate", "selfsigned", nullptr, "12:34:56", "not a SHA-256"},
                    RefusalCase{"PlainServer", "plain", nullptr, nullptr, "no encrypted connection"},
                    RefusalCase{"RecordLargerThanAllowed", "bigrecord", nullptr, nullptr, "no encrypted connection"},
                    RefusalCase{"SilentServer", "silent", nullptr, nullptr, "no encrypted connection"}),
    RowName<RefusalCase>);

// The machine's chain engine made on the warm-up's thread, as the program
// starts it, while the first connection is under way: the check waits for
// it and gives every server the verdict it gets without it. (Each row runs
// in a process of its own under ctest, so its check is the run's first.)
struct WarmedUpCase {
    const char* name;
    const char* kind;
    const char* told;  // null: taken
};

class WarmedUpChecks : public TlsConnectionTest, public testing::WithParamInterface<WarmedUpCase> {};

TEST_P(WarmedUpChecks, GiveTheVerdictsOfTheChain)
{
    const WarmedUpCase& row = GetParam();
    CTrustWarmUp warmUp;
    warmUp.Start();
    CServerSocket& connection = Start(row.kind);
    if (row.told == nullptr) {
        ASSERT_TRUE(TickUntil([&] { return !events.messages.empty(); })) << testing::PrintToString(events.refusals);
        EXPECT_EQ(connection.encrypted, 1);
        EXPECT_EQ(std::string(events.messages[0].text), messageText);
        EXPECT_TRUE(events.refusals.empty());
        return;
    }
    ASSERT_TRUE(TickUntil([&] { return !events.refusals.empty(); }, 30));
    EXPECT_NE(events.refusals[0].find(row.told), std::string::npos) << events.refusals[0];
    EXPECT_EQ(connection.connected, 0);
    EXPECT_EQ(Peer().Received(row.kind).substr(receivedBefore_), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, WarmedUpChecks,
                         testing::Values(WarmedUpCase{"Trusted", "good", nullptr},
                                         WarmedUpCase{"UntrustedIssuer", "untrusted", "not trusted"},
                                         WarmedUpCase{"WrongName", "wrongname", "not made out to the name"},
                                         WarmedUpCase{"Expired", "expired", "expired"}),
                         RowName<WarmedUpCase>);

TEST_F(TlsConnectionTest, AnotherKindOfRefusalIsToldAgain)
{
    Start("untrusted");
    ASSERT_TRUE(TickUntil([&] { return events.refusals.size() == 1; }, 30));
    port_ = Peer().Port("wrongname");
    ASSERT_TRUE(TickUntil([&] { return events.refusals.size() == 2; }, 30));
    EXPECT_NE(events.refusals[1].find("not made out to the name"), std::string::npos) << events.refusals[1];
    port_ = Peer().Port("untrusted");
    ASSERT_TRUE(TickUntil([&] { return events.refusals.size() == 3; }, 30));
    EXPECT_NE(events.refusals[2].find("not trusted"), std::string::npos) << events.refusals[2];
}

TEST_F(TlsConnectionTest, AFrameOverSeveralRecordsArrivesWhole)
{
    CServerSocket& connection = Start("good");
    ASSERT_TRUE(TickUntil([&] { return connection.connected == 1; }));
    ASSERT_TRUE(connection.RequestUserList());
    ASSERT_TRUE(PumpUntil([&] { return connection.userListReady == 1; }, 10000));
    const std::string list = connection.userList.Str();
    // 4,000 lines of 14 characters and their line ends.
    EXPECT_EQ(list.size(), 4000u * 15 - 1);
    EXPECT_EQ(list.substr(0, 15), "1    user00000\n");
    EXPECT_EQ(list.substr(list.size() - 14), "1    user03999");
    EXPECT_EQ(Peer().Downstream("good").find("user01234"), std::string::npos);
}

TEST_F(TlsConnectionTest, DecryptedBytesWithoutAnEtxAreBoundedLikePlainOnes)
{
    CServerSocket& connection = Start("flood");
    ASSERT_TRUE(TickUntil([&] { return connection.connected == 1; }));
    // 70,000 bytes without an ETX: more than a frame may hold.
    ASSERT_TRUE(PumpUntil([&] { return connection.connected == 0; }, 10000));
    EXPECT_EQ(connection.WaitingBytes(), 0u);
    EXPECT_TRUE(events.messages.empty());
    EXPECT_TRUE(events.refusals.empty());
}

TEST_F(TlsConnectionTest, ServerEndingTheStreamDropsTheConnectionQuietly)
{
    CServerSocket& connection = Start("closing");
    ASSERT_TRUE(TickUntil([&] { return !events.messages.empty(); }));
    ASSERT_TRUE(PumpUntil([&] { return connection.connected == 0; }, 5000));
    EXPECT_EQ(connection.encrypted, 0);
    EXPECT_EQ(events.failedReads, 0);
    EXPECT_TRUE(events.refusals.empty());
    // And it comes back for the next note.
    ASSERT_TRUE(TickUntil([&] { return events.messages.size() >= 2; }));
}

TEST_F(TlsConnectionTest, ChangedRecordOnTheWayIsNotHandedOn)
{
    CServerSocket& connection = Start("tampered");
    const size_t before = Peer().Accepted("tampered");
    // Connected, then the first record of data fails its check: dropped,
    // and tried again, and never a note.
    ASSERT_TRUE(TickUntil([&] { return Peer().Accepted("tampered") >= before + 3; }, 30));
    EXPECT_TRUE(events.messages.empty());
    EXPECT_TRUE(events.refusals.empty());
    EXPECT_EQ(connection.WaitingBytes(), 0u);
}

// The main window over an encrypted connection: the tray tip says so, and
// a refused server is told in one box of the application.
class MainWindowOverTls : public TlsConnectionTest {
protected:
    // Runs a main window with these settings until `done`, then Exit; the
    // tray icon is not given to the shell, its record holds the tip.
    void RunMainWindow(const std::string& kind, int encryption, const std::function<bool(CMainDlg&)>& done)
    {
        CMainDlg main{Settings{CString("localhost"), Peer().Port(kind), 1, encryption, CString()}, tray};
        ModalDriver driver({[&] {
                                if (main.GetSafeHwnd() == nullptr) return false;
                                startTip = tray.IconData().szTip;
                                return true;
                            },
                            [&] {
                                if (!done(main)) return false;
                                main.PostMessage(WM_COMMAND, IDCANCEL);
                                return true;
                            }});
        main.DoModal();
        EXPECT_TRUE(driver.Done()) << "stopped at step " << driver.StepsDone() << ", tip " << tray.IconData().szTip;
    }

    RecordingApp app;
    CSystemTray tray;
    std::string startTip;
};

TEST_F(MainWindowOverTls, TrayTipSaysTheConnectionIsEncrypted)
{
    RunMainWindow("good", 1, [&](CMainDlg& main) {
        return main.Connection().encrypted == 1 && std::string(tray.IconData().szTip) == "Memotak: connected, encrypted";
    });
    EXPECT_EQ(startTip, "Memotak: not connected");
    EXPECT_TRUE(app.boxes.empty());
}

TEST_F(MainWindowOverTls, RefusedServerIsToldInOneBox)
{
    const size_t before = Peer().Accepted("untrusted");
    RunMainWindow("untrusted", 1, [&](CMainDlg&) { return Peer().Accepted("untrusted") >= before + 3; });
    ASSERT_EQ(app.boxes.size(), 1u);
    EXPECT_NE(app.boxes[0].text.find("not trusted"), std::string::npos) << app.boxes[0].text;
    EXPECT_EQ(std::string(tray.IconData().szTip), "Memotak: not connected");
}

}  // namespace

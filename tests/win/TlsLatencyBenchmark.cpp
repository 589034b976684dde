// A timed harness, not a test: the connection's cost of TLS, each figure
// beside the same measured over plain frames on the same machine, against
// the peer of tests/shared/tls_peer.py (both through its loopback proxies,
// so the two roads are alike but for the encryption):
// - connect to first note: TryConnect to the first MESSAGE handed on (the
//   handshake and the certificate check included), what a start costs;
// - note round: a MESSAGE sent over an open connection until the server's
//   answering MESSAGE is handed on.
// Prints medians and 95th percentiles and the ratio TLS / plain. Run it
// with tests/win/run_tls_benchmark.sh.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "ServerSocket.h"
#include "TestTlsPeer.h"
#include "WinTestSupport.h"

namespace {

class Counter : public IServerEvents {
public:
    size_t messages = 0;

private:
    void OnMessageReceived(const Message&) override { ++messages; }
    void OnServerError(const CString&) override {}
    void OnReadFailed() override {}
    void OnSecureConnectionRefused(const CString& text) override { std::fprintf(stderr, "refused: %s\n", text.Str().c_str()); }
};

double Now()
{
    LARGE_INTEGER count, frequency;
    ::QueryPerformanceCounter(&count);
    ::QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
}

double Percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(share * static_cast<double>(values.size() - 1))];
}

struct Figures {
    std::vector<double> connect;
    std::vector<double> round;
};

bool Measure(const std::string& kind, bool encrypted, int connects, int rounds, Figures& figures)
{
    const unsigned short port = TlsPeer::Get().Port(kind);
    for (int i = 0; i < connects; ++i) {
        Counter events;
        CServerSocket connection(&events, ConnectionSecurity{encrypted, {}});
        connection.Create();
        const double start = Now();
        connection.TryConnect("localhost", port);
        if (!PumpUntil([&] { return events.messages >= 1; }, 10000)) return false;
        figures.connect.push_back(Now() - start);
        if (i + 1 < connects) continue;
        for (int r = 0; r < rounds; ++r) {
            const size_t before = events.messages;
            const double sent = Now();
            connection.SendMessageTo("mjones", "A note of an ordinary length, as people write them.");
            if (!PumpUntil([&] { return events.messages > before; }, 10000)) return false;
            figures.round.push_back(Now() - sent);
        }
    }
    return true;
}

void Print(const char* what, const std::vector<double>& plain, const std::vector<double>& tls)
{
    const double plainMedian = Percentile(plain, 0.5), tlsMedian = Percentile(tls, 0.5);
    std::printf("%-24s plain median %7.2f ms p95 %7.2f ms | TLS median %7.2f ms p95 %7.2f ms | ratio %.2f (%zu runs)\n",
                what, plainMedian, Percentile(plain, 0.95), tlsMedian, Percentile(tls, 0.95),
                plainMedian > 0 ? tlsMedian / plainMedian : 0.0, tls.size());
}

}  // namespace

int main()
{
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    TlsPeer& peer = TlsPeer::Get();
    if (!peer.Ready()) {
        std::fprintf(stderr, "the TLS peer did not start\n");
        return 1;
    }
    const std::string ca = peer.CaDer();
    if (!ChangeMachineRoot(ca, true)) {
        std::fprintf(stderr, "the test CA did not go into the Root store\n");
        peer.Stop();
        return 1;
    }
    Figures plain, tls;
    // Once each first, untimed: the first handshake loads GnuTLS.
    Figures warm;
    bool ok = Measure("plainecho", false, 1, 1, warm) && Measure("good", true, 1, 1, warm);
    // Alternating, so that the machine's load falls on both alike.
    for (int batch = 0; ok && batch < 5; ++batch) {
        ok = Measure("plainecho", false, 4, 40, plain) && Measure("good", true, 4, 40, tls);
    }
    ChangeMachineRoot(ca, false);
    peer.Stop();
    if (!ok) {
        std::fprintf(stderr, "a measurement did not finish\n");
        return 1;
    }
    Print("connect to first note", plain.connect, tls.connect);
    Print("note round", plain.round, tls.round);
    return 0;
}

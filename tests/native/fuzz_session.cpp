// libFuzzer target over a client's TCP session: the real TcpSession on one
// end of a socket pair, the room with an in-memory store behind it, a test
// clock. The input is a list of steps; each step's first byte says what it
// is: bytes from the client (partial frames), a run of filler (up to and
// beyond the 16 KiB cut), time passing (the rate limit's refill, the
// connect and frame time-outs), or the client reading what it was sent.
// By the input's length, the session has TLS off, optional or required: the
// first byte's sniffing, the refusal of plain clients and OpenSSL's
// handshake take what comes.
//
//   build/native/tests/native/fuzz_session -max_total_time=600 WORKDIR tests/native/fuzz_corpus_session
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzRoomWorld.h"
#include "TcpSession.h"
#include "TlsCertificate.h"
#include "TlsContext.h"

namespace {

using namespace memotak;

class Host : public SessionHost {
public:
    std::vector<char>& ReadBuffer() override { return buffer_; }
    void Forget(const std::shared_ptr<TcpSession>& session) override { forgotten_.push_back(session); }
    bool TakeHandshake(const std::string&) override { return true; }

private:
    std::vector<char> buffer_ = std::vector<char>(64 * 1024);
    std::vector<std::shared_ptr<TcpSession>> forgotten_;
};

ServerConfig SessionConfig()
{
    ServerConfig config = fuzzing::SmallConfig();
    config.limits.requestsPerSecond = 20;
    config.limits.requestBurst = 8;
    config.limits.connectTimeout = std::chrono::seconds(2);
    config.limits.frameTimeout = std::chrono::seconds(2);
    return config;  // the frame limit stays at its 16 KiB
}

// Writes what the socket takes now; the rest of `bytes` is what a client
// whose send buffer is full would wait to send, so it is dropped.
void WriteSome(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void DrainAll(int fd)
{
    char buffer[65536];
    while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

// One certificate for the whole run, made at its start.
const TlsContext& TlsFor(TlsMode mode)
{
    static const std::string directory = [] {
        char pattern[] = "/tmp/memotak-fuzz-tls-XXXXXX";
        if (mkdtemp(pattern) == nullptr) __builtin_trap();
        return std::string(pattern);
    }();
    static const TlsSettings settings = [] {
        TlsSettings made{directory + "/certificate.pem", directory + "/key.pem", TlsMode::Optional};
        std::string error;
        if (MakeSelfSigned({{"localhost"}, 1, made.certificate, made.key, true}, error).empty()) __builtin_trap();
        return made;
    }();
    static const auto load = [](TlsMode chosen) {
        auto context = std::make_unique<TlsContext>();
        TlsSettings withMode = settings;
        withMode.mode = chosen;
        std::string error;
        if (!context->Load(withMode, error)) __builtin_trap();
        return context;
    };
    static const std::unique_ptr<TlsContext> off = load(TlsMode::Off);
    static const std::unique_ptr<TlsContext> optional = load(TlsMode::Optional);
    static const std::unique_ptr<TlsContext> required = load(TlsMode::Required);
    static const bool removed = [] {
        unlink(settings.certificate.c_str());
        unlink(settings.key.c_str());
        rmdir(directory.c_str());
        return true;
    }();
    (void)removed;
    return mode == TlsMode::Required ? *required : mode == TlsMode::Optional ? *optional : *off;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzing::RoomWorld world(SessionConfig());
    MessageRoom& room = world.room();
    const ServerConfig& config = world.config();

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    const int client = pair[1];
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::error_code error;
    socket.assign(asio::ip::tcp::v4(), pair[0], error);
    if (error) __builtin_trap();
    TcpSession::Clock::time_point now{};
    const std::function<TcpSession::Clock::time_point()> clock = [&now] { return now; };
    Host host;
    const TlsMode mode = size % 4 == 2 ? TlsMode::Optional : size % 4 == 3 ? TlsMode::Required : TlsMode::Off;
    const TlsContext& tls = TlsFor(mode);
    auto session = std::make_shared<TcpSession>(std::move(socket), "127.0.0.1",
                                                TcpSession::Context{room, host, config.limits, world.events(), world.stats(), clock, tls, config.signOn});
    session->Start();

    std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto take = [&input]() -> std::uint8_t {
        if (input.empty()) return 0;
        const auto byte = static_cast<std::uint8_t>(input.front());
        input.remove_prefix(1);
        return byte;
    };
    while (!input.empty()) {
        const std::uint8_t step = take();
        const std::uint8_t amount = take();
        switch (step % 4) {
        case 0: {  // bytes from the client
            const std::string_view bytes = input.substr(0, amount);
            input.remove_prefix(bytes.size());
            WriteSome(client, bytes);
            break;
        }
        case 1:  // filler: up to 64 KiB of one byte, no ETX
            WriteSome(client, std::string((amount + 1u) * 256u, static_cast<char>(step >> 2)));
            break;
        case 2:  // time passes
            now += std::chrono::milliseconds(50) * amount * ((step >> 2) + 1);
            session->CheckTimeouts(now);
            break;
        default:  // the client reads
            DrainAll(client);
            break;
        }
        io.poll();
        io.restart();
        if (world.TakeTurnEnd()) {
            room.EndTurn();
            io.poll();
            io.restart();
        }
        // What the server holds for a connection stays within its cap.
        if (!session->closed() && session->HeldBytes() > config.limits.outputBytes) __builtin_trap();
    }
    session->Close("");
    io.poll();
    room.EndTurn();
    close(client);
    return 0;
}

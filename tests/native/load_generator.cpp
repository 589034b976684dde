// Load generator for memotak-server (and the bare relay beside it): pairs of
// clients on loopback, each sender messaging its receiver, measuring
// delivered messages per second and the latency from send to delivery.
// Every run is bounded in time and stops by itself.
//
//   load_generator --port P [--pairs 50] [--seconds 5] [--rate 0] [--window 16] [--text-bytes 100]
//                  [--threads 4] [--prefix NAME] [--host A | --sender-host A --receiver-host B]
//   load_generator --port P --hold 5000 [--seconds 3] [--rss-of PID] [--host A]
//   load_generator --port P --tls 1 --handshakes 2000 [--threads 4]
//
// --rate 0 runs closed-loop (each sender keeps --window messages in flight);
// a rate is the total messages per second, spread over the senders. Exits 1,
// loudly, when the server refused more than 1 % of the messages, closed a
// client, or delivered less than half of what was sent: then the figures
// measure the server's limits, not its speed.
// --tls 1 makes every client speak TLS (the certificate is not checked: this
// measures, it does not test). --rss-of PID reports what the held
// connections add to that process's resident memory, per connection.
// --handshakes N makes N connections one after another on each thread, each
// through its TLS handshake and closed, and reports handshakes per second.
// --host is the loopback address of the server (127.0.0.1 by default);
// --sender-host and --receiver-host put the senders and the receivers on
// different ones: two servers (nodes) sharing one database, each message
// crossing from the one to the other.
#include <asio.hpp>
#include <asio/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    unsigned short port = 0;
    int pairs = 50;
    double seconds = 5;
    double rate = 0;
    int window = 16;
    std::size_t textBytes = 100;
    int hold = 0;
    int threads = 4;       // each with its own io_context and a share of the pairs
    std::string prefix;    // user names: PREFIXr0, PREFIXs0, ...: a run of its own
    bool tls = false;
    int rssOf = 0;         // a process whose memory the held connections cost
    int handshakes = 0;
    std::string senderHost = "127.0.0.1";
    std::string receiverHost = "127.0.0.1";
};

// One client context for every TLS client of the process.
asio::ssl::context& ClientContext()
{
    static asio::ssl::context context = [] {
        asio::ssl::context made(asio::ssl::context::tls_client);
        made.set_verify_mode(asio::ssl::verify_none);
        return made;
    }();
    return context;
}

struct Result {
    std::uint64_t sent = 0;
    std::uint64_t delivered = 0;
    std::uint64_t refused = 0;  // error frames to the clients
    std::uint64_t closed = 0;   // clients the server closed
    std::string lastRefusal;
    std::vector<std::int64_t> latenciesNs;
    double seconds = 0;
};

class LoadClient : public std::enable_shared_from_this<LoadClient> {
public:
    using OnMessage = std::function<void(std::string_view text)>;

    LoadClient(asio::io_context& io, std::string user, bool tls)
        : stream_(io, ClientContext()), user_(std::move(user)), tls_(tls)
    {
    }

    bool Open(const std::string& host, unsigned short port)
    {
        std::error_code error;
        const asio::ip::address address = asio::ip::make_address(host, error);
        if (error || !address.is_loopback()) return false;  // loopback only, whatever is asked
        stream_.next_layer().connect({address, port}, error);
        if (error) return false;
        stream_.next_layer().set_option(asio::ip::tcp::no_delay(true), error);
        if (tls_) {
            stream_.handshake(asio::ssl::stream_base::client, error);
            if (error) return false;
        }
        Send(wire::BuildRequest(wire::RequestKind::Connect, user_, "LOADGEN"));
        Read();
        return true;
    }
    void Message(const std::string& to, const std::string& text)
    {
        Send(wire::BuildRequest(wire::RequestKind::Message, user_, "LOADGEN", to, text));
    }
    void onMessage(OnMessage handler) { onMessage_ = std::move(handler); }
    bool open() const { return open_; }
    // Error frames the server sent: refused messages, refused log-ons.
    std::uint64_t refusals() const { return refusals_; }
    const std::string& lastRefusal() const { return lastRefusal_; }

private:
    void Send(std::string frame)
    {
        outbox_.push_back(std::move(frame));
        if (outbox_.size() == 1) Write();
    }
    // The plain socket or the TLS stream over it.
    template <typename Operation>
    void OnStream(Operation operation)
    {
        if (tls_) {
            operation(stream_);
        } else {
            operation(stream_.next_layer());
        }
    }
    void Write()
    {
        OnStream([this](auto& stream) { WriteOn(stream); });
    }
    void Read()
    {
        OnStream([this](auto& stream) { ReadOn(stream); });
    }
    template <typename Stream>
    void WriteOn(Stream& stream)
    {
        asio::async_write(stream, asio::buffer(outbox_.front()),
                          [self = shared_from_this()](const std::error_code& error, std::size_t) {
                              if (error) return;
                              self->outbox_.pop_front();
                              if (!self->outbox_.empty()) self->Write();
                          });
    }
    template <typename Stream>
    void ReadOn(Stream& stream)
    {
        stream.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](const std::error_code& error,
                                                                                 std::size_t count) {
            if (error) {
                self->open_ = false;
                return;
            }
            self->input_.append(self->chunk_, count);
            std::size_t start = 0;
            for (std::size_t etx; (etx = self->input_.find(wire::ETX, start)) != std::string::npos; start = etx + 1) {
                const wire::ServerFrame frame =
                    wire::ParseServerFrame(std::string_view(self->input_).substr(start, etx - start));
                if (frame.kind == wire::ServerFrame::Kind::Message && self->onMessage_) self->onMessage_(frame.text);
                if (frame.kind == wire::ServerFrame::Kind::Error) {
                    ++self->refusals_;
                    self->lastRefusal_ = std::string(frame.errorText);
                }
            }
            self->input_.erase(0, start);
            self->Read();
        });
    }

    asio::ssl::stream<asio::ip::tcp::socket> stream_;
    std::string user_;
    bool tls_;
    std::deque<std::string> outbox_;
    std::string input_;
    char chunk_[16384];
    OnMessage onMessage_;
    bool open_ = true;
    std::uint64_t refusals_ = 0;
    std::string lastRefusal_;
};

// The steady clock's epoch is arbitrary, so the value serves for differences only. Sender and
// receiver share one process, which makes their stamps comparable.
std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class LoadRun {
public:
    LoadRun(const Options& options, int firstPair, int pairs, Clock::time_point start)
        : options_(options), firstPair_(firstPair), pairs_(pairs), start_(start)
    {
    }

    bool Run()
    {
        for (int i = 0; i < pairs_; ++i) {
            const std::string number = std::to_string(firstPair_ + i);
            auto receiver = std::make_shared<LoadClient>(io_, options_.prefix + "r" + number, options_.tls);
            auto sender = std::make_shared<LoadClient>(io_, options_.prefix + "s" + number, options_.tls);
            if (!receiver->Open(options_.receiverHost, options_.port) || !sender->Open(options_.senderHost, options_.port)) {
                std::fprintf(stderr, "load_generator: cannot connect to %s or %s port %u\n",
                             options_.receiverHost.c_str(), options_.senderHost.c_str(), options_.port);
                return false;
            }
            receiver->onMessage([this, i](std::string_view text) { Delivered(i, text); });
            receivers_.push_back(receiver);
            senders_.push_back(sender);
        }
        // Every thread starts at the same moment, once the CONNECTs are handled.
        io_.run_until(start_);
        io_.restart();
        started_ = Clock::now();
        deadline_ = started_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.seconds));
        for (int i = 0; i < pairs_; ++i) {
            if (options_.rate > 0) {
                timers_.push_back(std::make_unique<asio::steady_timer>(io_));
                Tick(i, Clock::now());
            } else {
                for (int w = 0; w < options_.window; ++w) SendOne(i);
            }
        }
        io_.run_until(deadline_ + std::chrono::milliseconds(500));
        return true;
    }

    Result result()
    {
        Result result{sent_, delivered_, 0, 0, {}, std::move(latenciesNs_),
                      std::chrono::duration<double>(deadline_ - started_).count()};
        for (const auto* clients : {&senders_, &receivers_}) {
            for (const auto& client : *clients) {
                result.refused += client->refusals();
                result.closed += client->open() ? 0 : 1;
                if (!client->lastRefusal().empty()) result.lastRefusal = client->lastRefusal();
            }
        }
        return result;
    }

private:
    void SendOne(int pair)
    {
        // The send time travels in the text itself, where Delivered reads it back. Padding never
        // shortens: a textBytes below the stamp's length leaves the stamp whole.
        std::string text = "T" + std::to_string(NowNs()) + ";";
        text.resize(std::max(options_.textBytes, text.size()), 'x');
        senders_[static_cast<std::size_t>(pair)]->Message(options_.prefix + "r" + std::to_string(firstPair_ + pair), text);
        ++sent_;
    }

    // Each due time follows from the previous due time, not from now, so a late handler catches up
    // and the average rate holds.
    void Tick(int pair, Clock::time_point due)
    {
        if (due >= deadline_) return;
        SendOne(pair);
        // The rate is shared by all pairs, not just this thread's: 50 pairs at 1000 messages per
        // second give each sender a period of 0.05 s.
        const auto period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(options_.pairs / options_.rate));
        auto& timer = *timers_[static_cast<std::size_t>(pair)];
        timer.expires_at(due + period);
        timer.async_wait([this, pair, next = due + period](const std::error_code& error) {
            if (!error) Tick(pair, next);
        });
    }

    void Delivered(int pair, std::string_view text)
    {
        const auto now = Clock::now();
        if (text.size() < 2 || text[0] != 'T') return;
        // The count passed to substr takes in the semicolon, where atoll stops: for "T12;xx" find
        // gives 3, the copy is "12;" and the result 12. The copy also supplies the terminating
        // NUL.
        const std::int64_t sentNs = std::atoll(std::string(text.substr(1, text.find(';'))).c_str());
        if (now <= deadline_) {
            ++delivered_;
            latenciesNs_.push_back(NowNs() - sentNs);
        }
        if (options_.rate <= 0 && now < deadline_) SendOne(pair);
    }

    // Declared before the timers, so it is destroyed after them, as they refer to it.
    asio::io_context io_;
    const Options& options_;
    int firstPair_;
    int pairs_;
    Clock::time_point start_;
    std::vector<std::shared_ptr<LoadClient>> receivers_, senders_;
    std::vector<std::unique_ptr<asio::steady_timer>> timers_;
    std::vector<std::int64_t> latenciesNs_;
    std::uint64_t sent_ = 0, delivered_ = 0;
    Clock::time_point started_, deadline_;
};

int RunPairs(const Options& options)
{
    const int threads = std::clamp(options.threads, 1, options.pairs);
    const auto start = Clock::now() + std::chrono::milliseconds(500);
    std::vector<std::unique_ptr<LoadRun>> runs;
    for (int t = 0; t < threads; ++t) {
        const int first = options.pairs * t / threads;
        const int last = options.pairs * (t + 1) / threads;
        runs.push_back(std::make_unique<LoadRun>(options, first, last - first, start));
    }
    std::vector<std::thread> workers;
    std::atomic<bool> failed{false};
    for (auto& run : runs) workers.emplace_back([&run, &failed] { failed = failed || !run->Run(); });
    for (auto& worker : workers) worker.join();
    if (failed) return 1;
    Result total;
    for (auto& run : runs) {
        Result part = run->result();
        total.sent += part.sent;
        total.delivered += part.delivered;
        total.refused += part.refused;
        total.closed += part.closed;
        if (!part.lastRefusal.empty()) total.lastRefusal = part.lastRefusal;
        total.seconds = std::max(total.seconds, part.seconds);
        total.latenciesNs.insert(total.latenciesNs.end(), part.latenciesNs.begin(), part.latenciesNs.end());
    }
    std::sort(total.latenciesNs.begin(), total.latenciesNs.end());
    const auto at = [&total](double q) {
        if (total.latenciesNs.empty()) return 0.0;
        return static_cast<double>(total.latenciesNs[static_cast<std::size_t>(q * static_cast<double>(total.latenciesNs.size() - 1))]) / 1e6;
    };
    std::printf("clients %d sent %llu delivered %llu rate %.0f msg/s p50 %.3f ms p99 %.3f ms max %.3f ms\n",
                options.pairs * 2, static_cast<unsigned long long>(total.sent),
                static_cast<unsigned long long>(total.delivered), static_cast<double>(total.delivered) / total.seconds,
                at(0.5), at(0.99), at(1.0));
    std::fflush(stdout);
    // A figure is worth nothing when the server refused the load instead of
    // carrying it (its rate limits, a full directory): say so and fail.
    // What is still in flight at the deadline is neither.
    const std::uint64_t inFlight = options.rate > 0 ? 0 : static_cast<std::uint64_t>(options.pairs) * options.window;
    if (total.refused * 100 > total.sent || total.closed != 0 || total.delivered + inFlight < total.sent / 2 ||
        total.delivered == 0) {
        std::fprintf(stderr,
                     "load_generator: NOT A MEASUREMENT: %llu of %llu messages delivered, %llu refusals, %llu clients "
                     "closed by the server%s%s\n",
                     static_cast<unsigned long long>(total.delivered), static_cast<unsigned long long>(total.sent),
                     static_cast<unsigned long long>(total.refused), static_cast<unsigned long long>(total.closed),
                     total.lastRefusal.empty() ? "" : "; the last refusal: ", total.lastRefusal.c_str());
        return 1;
    }
    return 0;
}

long ResidentKb(int pid)
{
    std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (status == nullptr) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmRSS: %ld", &kb) == 1) break;
    }
    std::fclose(status);
    return kb;
}

int Hold(asio::io_context& io, const Options& options)
{
    const long before = options.rssOf != 0 ? ResidentKb(options.rssOf) : 0;
    std::vector<std::shared_ptr<LoadClient>> clients;
    for (int i = 0; i < options.hold; ++i) {
        auto client = std::make_shared<LoadClient>(io, options.prefix + "h" + std::to_string(i % 1000), options.tls);
        if (!client->Open(options.receiverHost, options.port)) break;
        clients.push_back(client);
        if (i % 200 == 0) io.poll();
    }
    io.run_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds)));
    const auto open = std::count_if(clients.begin(), clients.end(), [](const auto& c) { return c->open(); });
    std::printf("held %ld of %d connections", static_cast<long>(open), options.hold);
    if (options.rssOf != 0 && open > 0) {
        const long after = ResidentKb(options.rssOf);
        std::printf(", rss before %ld kB, holding: %ld kB, %ld bytes per connection", before, after,
                    (after - before) * 1024 / static_cast<long>(open));
    }
    std::printf("\n");
    std::fflush(stdout);
    return open == options.hold ? 0 : 1;
}

// Handshakes one after another on each thread, each connection closed once
// its handshake is done.
int Handshakes(const Options& options)
{
    const int threads = std::max(options.threads, 1);
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    const auto started = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            asio::io_context io;
            const int mine = options.handshakes * (t + 1) / threads - options.handshakes * t / threads;
            for (int i = 0; i < mine; ++i) {
                asio::ssl::stream<asio::ip::tcp::socket> stream(io, ClientContext());
                std::error_code error;
                stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), options.port}, error);
                if (!error) stream.handshake(asio::ssl::stream_base::client, error);
                ++(error ? failed : done);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("handshakes %d failed %d in %.2f s: %.0f per second\n", done.load(), failed.load(), seconds,
                done.load() / seconds);
    return failed == 0 ? 0 : 1;
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const double value = std::atof(argv[i + 1]);
        if (name == "--prefix") {
            options.prefix = argv[i + 1];
            continue;
        }
        if (name == "--host" || name == "--sender-host" || name == "--receiver-host") {
            if (name != "--receiver-host") options.senderHost = argv[i + 1];
            if (name != "--sender-host") options.receiverHost = argv[i + 1];
            continue;
        }
        if (name == "--port") options.port = static_cast<unsigned short>(value);
        else if (name == "--pairs") options.pairs = static_cast<int>(value);
        else if (name == "--seconds") options.seconds = value;
        else if (name == "--rate") options.rate = value;
        else if (name == "--window") options.window = static_cast<int>(value);
        else if (name == "--text-bytes") options.textBytes = static_cast<std::size_t>(value);
        else if (name == "--hold") options.hold = static_cast<int>(value);
        else if (name == "--threads") options.threads = static_cast<int>(value);
        else if (name == "--tls") options.tls = value != 0;
        else if (name == "--rss-of") options.rssOf = static_cast<int>(value);
        else if (name == "--handshakes") options.handshakes = static_cast<int>(value);
        else return false;
    }
    // Bounded whatever is asked: at most a minute, at most 20,000 connections.
    options.seconds = std::clamp(options.seconds, 0.1, 60.0);
    options.hold = std::clamp(options.hold, 0, 20000);
    options.pairs = std::clamp(options.pairs, 1, 5000);
    options.handshakes = std::clamp(options.handshakes, 0, 100000);
    return options.port != 0 && argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: load_generator --port P [--pairs N] [--seconds S] [--rate R] [--window W]"
                             " [--text-bytes B] [--tls 1] [--host A | --sender-host A --receiver-host B]"
                             " | --port P --hold N [--seconds S] [--rss-of PID] [--tls 1] [--host A]"
                             " | --port P --tls 1 --handshakes N [--threads T]\n");
        return 2;
    }
    if (options.handshakes > 0) return Handshakes(options);
    if (options.hold == 0) return RunPairs(options);
    asio::io_context io;
    return Hold(io, options);
}

// How close the client's receive path comes to the cost of merely finding
// the ETX bytes: (a) reassembly in read-sized pieces through a 64 KiB
// FrameAssembler (the size the client's connection is to use), taking each
// frame in place and parsing it, against (b) a bare memchr scan over the
// same stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "FrameAssembler.h"
#include "Protocol.h"

namespace {

constexpr std::size_t streamBytes = 8u << 20;
constexpr std::size_t readSize = 1460;  // one Ethernet segment's payload

std::string RandomText(std::mt19937& random, std::size_t length)
{
    static constexpr char nameLetters[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789.,?!";
    std::string text;
    text.reserve(length + length / 16);
    std::uniform_int_distribution<int> pick(0, sizeof nameLetters - 2);
    std::uniform_int_distribution<int> percent(0, 99);
    while (text.size() < length) {
        const int roll = percent(random);
        if (roll < 2) {
            text.append("\r\n");  // the client's line break
        } else if (roll < 3) {
            text.push_back(static_cast<char>(0xE0 + pick(random) % 16));  // ANSI accented letters
        } else {
            text.push_back(nameLetters[pick(random)]);
        }
    }
    return text;
}

std::size_t TextLength(std::mt19937& random)
{
    // Mostly short notes, some paragraphs, now and then the compose dialog's
    // 4000-character limit.
    const int roll = std::uniform_int_distribution<int>(0, 99)(random);
    if (roll < 70) return std::uniform_int_distribution<std::size_t>(0, 120)(random);
    if (roll < 97) return std::uniform_int_distribution<std::size_t>(120, 1200)(random);
    return std::uniform_int_distribution<std::size_t>(1200, 4000)(random);
}

// A user list of a few hundred users, some with long display names, as an
// office's server sends it when a compose dialog opens: up to the client's
// 64 KiB frame limit.
std::string LargeUserList(std::mt19937& random)
{
    constexpr std::size_t frameLimit = 65535;  // the frame's bytes before its ETX
    std::uniform_int_distribution<int> percent(0, 99);
    const int count = std::uniform_int_distribution<int>(100, 900)(random);
    std::vector<std::string> names;
    std::vector<wire::UserEntry> users;
    names.reserve(static_cast<std::size_t>(count));
    std::size_t size = 8;  // STX and the keyword
    for (int i = 0; i < count; ++i) {
        std::string name = "user" + std::to_string(i) + '.';
        name += RandomText(random, std::uniform_int_distribution<std::size_t>(2, 120)(random));
        std::erase_if(name, [](char c) { return c == wire::CR || c == wire::LF; });
        if (size + 6 + name.size() > frameLimit) break;
        size += 6 + name.size();
        names.push_back(std::move(name));
    }
    for (const std::string& name : names) users.push_back({name, percent(random) % 3});
    return wire::BuildUserListFrame(users.data(), users.size());
}

// A few megabytes of what a busy server might send: mostly short frames, now
// and then a user list of tens of kilobytes.
const std::string& Stream()
{
    static const std::string stream = [] {
        std::mt19937 random(20020517);
        std::uniform_int_distribution<int> percent(0, 99);
        std::uniform_int_distribution<int> perMille(0, 999);
        std::string out;
        out.reserve(streamBytes + 65536);
        std::int32_t id = 1;
        while (out.size() < streamBytes) {
            const int kind = percent(random);
            if (kind < 75) {
                const wire::Timestamp time = wire::MakeTimestamp(2002, 1 + id % 12, 1 + id % 28,
                                                                 id % 24, id % 60, (id * 7) % 60);
                const std::string sender = "user" + std::to_string(percent(random)) +
                                           std::string(percent(random) % 4, ' ');
                out.append(wire::BuildMessageFrame(time, sender, id++, RandomText(random, TextLength(random))));
            } else if (kind < 85) {
                if (perMille(random) < 25) {
                    out.append(LargeUserList(random));
                    continue;
                }
                const int count = 1 + percent(random) % 40;
                std::string names[40];
                wire::UserEntry users[40];
                for (int i = 0; i < count; ++i) {
                    names[i] = "user" + std::to_string(i);
                    users[i] = {names[i], percent(random) % 3};
                }
                out.append(wire::BuildUserListFrame(users, static_cast<std::size_t>(count)));
            } else if (kind < 92) {
                out.append(wire::BuildErrorFrame(percent(random) < 50 ? "No such user" : "Disk full"));
            } else {
                // Junk the client must pass over: bytes before a frame, empty
                // frames, unknown keywords, a MESSAGE without its id line.
                static const std::string junk[] = {
                    std::string("garbage\x02MESSAGE\nnot really\x03"),
                    std::string("\x03\x03"),
                    std::string("\x02message\n2002-05-17 10:20:30\nx\n1\nlowercase\x03"),
                    std::string("\x02MESSAGE\n2002-05-17 10:20:30\nmjones\x03"),
                    std::string("\x02Disk full\nERROR\n\x03"),
                };
                out.append(junk[percent(random) % 5]);
            }
        }
        return out;
    }();
    return stream;
}

void BM_AssembleAndParse(benchmark::State& state)
{
    const std::string& stream = Stream();
    std::int64_t frames = 0;
    for (auto _ : state) {
        wire::FrameAssembler<65536> assembler;
        std::int64_t checksum = 0;
        for (std::size_t offset = 0; offset < stream.size();) {
            const std::span<char> space = assembler.FreeSpace();
            if (space.empty()) {
                state.SkipWithError("a frame does not fit the client's buffer");
                return;
            }
            // The socket read: at most one segment, at most the free room.
            const std::size_t count = std::min({readSize, space.size(), stream.size() - offset});
            std::memcpy(space.data(), stream.data() + offset, count);
            assembler.Commit(count);
            offset += count;
            while (const std::optional<std::string_view> frame = assembler.TakeFrame()) {
                const wire::ServerFrame parsed = wire::ParseServerFrame(*frame);
                checksum += static_cast<int>(parsed.kind) + parsed.messageId +
                            static_cast<std::int64_t>(parsed.text.size() + parsed.userList.size() +
                                                      parsed.errorText.size()) +
                            parsed.received.second;
                ++frames;
            }
        }
        benchmark::DoNotOptimize(checksum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(stream.size()));
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_MemchrScan(benchmark::State& state)
{
    const std::string& stream = Stream();
    for (auto _ : state) {
        std::int64_t found = 0;
        const char* at = stream.data();
        const char* const end = stream.data() + stream.size();
        while (const void* etx = std::memchr(at, wire::ETX, static_cast<std::size_t>(end - at))) {
            at = static_cast<const char*>(etx) + 1;
            ++found;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(stream.size()));
}

BENCHMARK(BM_AssembleAndParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemchrScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

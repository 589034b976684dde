#include "EventLog.h"

#include <string>

#include "FrameLog.h"

namespace memotak {

namespace {

constexpr std::chrono::minutes window{1};
// Kinds followed at once; beyond, lines of new kinds count as one kind more.
constexpr std::size_t maxKinds = 256;
constexpr std::string_view otherKinds = "(other lines)";

bool IsNumberish(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
}

}  // namespace

EventLog::EventLog(bool verbose, std::FILE* out, std::function<Clock::time_point()> now)
    : verbose_(verbose), out_(out), now_(now ? std::move(now) : [] { return Clock::now(); })
{
}

std::string EventLog::KindOf(std::string_view level, std::string_view text)
{
    std::string kind(level);
    kind.push_back(' ');
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        // 'a name', (a detail) and [a list] as one mark each. What a client
        // sends stands only inside these, and may hold their closing byte
        // itself ("o'brien", "a)b"): a mark runs to the last closing byte of
        // the line, so that no part of a name is ever taken for the text
        // around it and a client cannot make kinds of its own.
        const char close = c == '\'' ? '\'' : c == '(' ? ')' : c == '[' ? ']' : '\0';
        if (close != '\0') {
            const std::size_t end = text.rfind(close);
            if (end != std::string_view::npos && end > i) {
                kind.push_back('*');
                i = end + 1;
                continue;
            }
        }
        // A number, an address or a port: a run of digits, hex letters, dots
        // and colons with a digit in it.
        std::size_t end = i;
        bool digit = false;
        while (end < text.size() && IsNumberish(text[end])) {
            digit = digit || (text[end] >= '0' && text[end] <= '9');
            ++end;
        }
        if (digit) {
            kind.push_back('#');
            i = end;
        } else if (end > i) {
            kind.append(text.substr(i, end - i));
            i = end;
        } else {
            kind.push_back(c);
            ++i;
        }
    }
    return kind;
}

void EventLog::Add(std::string_view level, std::string_view text)
{
    if (out_ == nullptr) return;
    const Clock::time_point now = now_();
    // The housekeeping ticks every second; a flood must not walk every kind
    // for each of its lines.
    if (now - lastTick_ >= std::chrono::seconds(1)) Tick();
    std::string kind = KindOf(level, text);
    // Errors and warnings follow kinds of their own: a flood of lines of
    // lesser levels, however many kinds it makes, never hides the first of a
    // new kind of error among "other lines".
    const bool serious = level == "error" || level == "warning";
    std::size_t& followed = serious ? seriousKinds_ : lesserKinds_;
    const auto known = kinds_.find(kind);
    if (known == kinds_.end() && followed >= maxKinds) {
        // Beyond the kinds followed, a serious line is written still, and
        // the lesser ones count as one kind more.
        if (serious) return Write(level, text);
        kind = otherKinds;
    }
    const auto [entry, first] = kinds_.try_emplace(std::move(kind));
    Repeats& repeats = entry->second;
    if (first) {
        if (entry->first != otherKinds) ++followed;
        repeats.since = now;
        repeats.level = std::string(level);
        Write(level, text);
        return;
    }
    repeats.latest = std::string(text);
    ++repeats.count;
}

void EventLog::Tick()
{
    const Clock::time_point now = now_();
    lastTick_ = now;
    for (auto it = kinds_.begin(); it != kinds_.end();) {
        if (now - it->second.since < window) {
            ++it;
            continue;
        }
        Summarize(it->second);
        Forget(it->first, it->second);
        it = kinds_.erase(it);
    }
}

void EventLog::Flush()
{
    for (const auto& [kind, repeats] : kinds_) Summarize(repeats);
    kinds_.clear();
    seriousKinds_ = lesserKinds_ = 0;
}

void EventLog::Forget(const std::string& kind, const Repeats& repeats)
{
    if (kind == otherKinds) return;
    --(repeats.level == "error" || repeats.level == "warning" ? seriousKinds_ : lesserKinds_);
}

void EventLog::Summarize(const Repeats& repeats)
{
    if (repeats.count == 0) return;
    if (repeats.count == 1) return Write(repeats.level, repeats.latest);
    Write(repeats.level, repeats.latest + " ... and " + std::to_string(repeats.count - 1) +
                             " more like it in the last minute");
}

void EventLog::Write(std::string_view level, std::string_view text) const
{
    // Texts may carry a client's bytes (a user name): keep every event on
    // one line whatever they hold.
    std::string line = "memotak-server: ";
    line.append(level);
    line.append(": ");
    line.append(EscapeFrameBytes(text));
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
}

}  // namespace memotak

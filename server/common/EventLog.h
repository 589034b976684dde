// The server's event log: one line per event on stderr, which the journal
// takes as it is, each in the form "memotak-server: LEVEL: TEXT". Debug
// lines appear only with --verbose.
//
// A flood of like lines is coalesced: lines alike but for their numbers,
// addresses, quoted names and bracketed details are one kind; errors and
// warnings are followed apart from the rest, so that no flood hides a new
// one. The first of a kind is written at once; the others within the next
// minute are only counted, and when the minute is over (or the server
// stops) one line says how many there were: "LATEST ... and N more like it
// in the last minute".
// So a kind costs at most two lines a minute, whatever a client does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace memotak {

class EventLog {
public:
    using Clock = std::chrono::steady_clock;

    explicit EventLog(bool verbose = false, std::FILE* out = stderr, std::function<Clock::time_point()> now = {});
    ~EventLog() { Flush(); }
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    void Error(std::string_view text) { Add("error", text); }
    void Warning(std::string_view text) { Add("warning", text); }
    void Info(std::string_view text) { Add("info", text); }
    void Debug(std::string_view text)
    {
        if (verbose_) Add("debug", text);
    }
    bool verbose() const { return verbose_; }

    // Writes the counts of the kinds whose minute is over; called every second.
    void Tick();
    // Writes every count still open, as the server stops.
    void Flush();

    // The kind a line belongs to: its text with the parts that vary masked.
    static std::string KindOf(std::string_view level, std::string_view text);

private:
    struct Repeats {
        Clock::time_point since;   // the first line of the kind, written
        std::string level;
        std::string latest;        // the last one counted
        std::size_t count = 0;     // counted, not written
    };

    void Add(std::string_view level, std::string_view text);
    void Summarize(const Repeats& repeats);
    void Forget(const std::string& kind, const Repeats& repeats);
    void Write(std::string_view level, std::string_view text) const;

    bool verbose_;
    std::FILE* out_;
    std::function<Clock::time_point()> now_;
    std::map<std::string, Repeats> kinds_;
    std::size_t seriousKinds_ = 0;  // kinds of errors and warnings followed
    std::size_t lesserKinds_ = 0;   // of the other levels
    Clock::time_point lastTick_{};
};

}  // namespace memotak

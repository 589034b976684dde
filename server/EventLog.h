// The server's event log: one line per event on stderr, which the journal
// takes as it is. Debug lines appear only with --verbose.
#pragma once

#include <cstdio>
#include <string_view>

namespace memotak {

class EventLog {
public:
    explicit EventLog(bool verbose = false, std::FILE* out = stderr) : verbose_(verbose), out_(out) {}

    void Error(std::string_view text) const { Write("error", text); }
    void Warning(std::string_view text) const { Write("warning", text); }
    void Info(std::string_view text) const { Write("info", text); }
    void Debug(std::string_view text) const
    {
        if (verbose_) Write("debug", text);
    }
    bool verbose() const { return verbose_; }

private:
    void Write(std::string_view level, std::string_view text) const;

    bool verbose_;
    std::FILE* out_;
};

}  // namespace memotak

#include "EventLog.h"

#include <string>

#include "FrameLog.h"

namespace memotak {

void EventLog::Write(std::string_view level, std::string_view text) const
{
    if (out_ == nullptr) return;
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

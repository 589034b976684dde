// What the room's admin commands give back, and the work of one that runs
// in slices.
#pragma once

#include <string>

namespace memotak {

// What every admin command of the room gives: a refusal, or what to report.
struct AdminResult {
    std::string refusal;
    std::string report;
};

// An admin command's work done in slices between turns, as the schedule
// does, so that no client waits long for it.
class AdminWork {
public:
    virtual ~AdminWork() = default;
    // One slice; true while more is due. result() holds the answer once it is not.
    virtual bool Step() = 0;
    const AdminResult& result() const { return result_; }

protected:
    AdminResult result_;
};

}  // namespace memotak

// What the fuzz targets put behind a connection: the room with an
// in-memory store, a small directory and small limits, and a clock that
// stands still.
#pragma once

#include <ctime>

#include "EventLog.h"
#include "FrameLog.h"
#include "MessageRoom.h"
#include "MessageStore.h"

namespace fuzzing {

inline memotak::ServerConfig SmallConfig()
{
    memotak::ServerConfig config;
    config.users = {"alice", "bob"};
    config.limits.users = 8;
    config.limits.inboxMessages = 16;
    config.limits.textBytes = 300;
    config.limits.outputBytes = 8192;
    config.limits.inboxSlice = 4;
    config.limits.sessionsPerUser = 2;
    return config;
}

class RoomWorld {
public:
    explicit RoomWorld(memotak::ServerConfig config)
        : config_(std::move(config)),
          room_(config_, {store_, events_, frames_, stats_, [this] { turnEnds_ = true; },
                          [] { return std::time_t{1700000000}; }})
    {
        if (store_.Open(":memory:").status != memotak::MessageStore::OpenStatus::Ready) __builtin_trap();
        room_.Load();
    }

    memotak::MessageRoom& room() { return room_; }
    const memotak::ServerConfig& config() const { return config_; }
    memotak::EventLog& events() { return events_; }
    memotak::ServerStats& stats() { return stats_; }
    // True once since the last call when the room asked for the turn's end.
    bool TakeTurnEnd()
    {
        const bool asked = turnEnds_;
        turnEnds_ = false;
        return asked;
    }

private:
    memotak::ServerConfig config_;
    memotak::MessageStore store_;
    memotak::EventLog events_{false, nullptr};
    memotak::FrameLog frames_;
    memotak::ServerStats stats_;
    bool turnEnds_ = false;
    memotak::MessageRoom room_;
};

}  // namespace fuzzing

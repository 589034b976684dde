// What the fuzz targets put behind a connection: the room with an
// in-memory store, a small directory and small limits, and a clock that
// moves only when the input says so.
#pragma once

#include <ctime>

#include "EventLog.h"
#include "FrameLog.h"
#include "MessageRoom.h"
#include "SqliteStore.h"

namespace fuzzing {

inline memotak::ServerConfig SmallConfig()
{
    memotak::ServerConfig config;
    config.users = {"alice", "bob"};
    config.groups = {{"team", {"alice", "bob"}}};
    config.announceFrom = {"alice"};
    config.limits.users = 8;
    config.limits.inboxMessages = 16;
    config.limits.textBytes = 300;
    config.limits.outputBytes = 8192;
    config.limits.inboxSlice = 4;
    config.limits.sessionsPerUser = 2;
    config.limits.userStoreBytes = 2000;
    config.limits.userMessagesPerMinute = 6;
    config.limits.addressMessagesPerMinute = 9;
    config.limits.selfMadeUsersPerHour = 3;
    config.limits.purgeDays = 1;
    config.limits.unusedUserHours = 2;
    return config;
}

class RoomWorld {
public:
    explicit RoomWorld(memotak::ServerConfig config)
        : config_(std::move(config)),
          room_(config_, {store_, events_, frames_, stats_, [this] { turnEnds_ = true; },
                          [this] { return now_; }})
    {
        if (store_.Open(":memory:").status != memotak::MessageStore::OpenStatus::Ready) __builtin_trap();
        room_.Load();
    }

    memotak::MessageRoom& room() { return room_; }
    const memotak::ServerConfig& config() const { return config_; }
    memotak::EventLog& events() { return events_; }
    memotak::ServerStats& stats() { return stats_; }
    void Advance(std::time_t seconds) { now_ += seconds; }
    // True once since the last call when the room asked for the turn's end.
    bool TakeTurnEnd()
    {
        const bool asked = turnEnds_;
        turnEnds_ = false;
        return asked;
    }

private:
    memotak::ServerConfig config_;
    memotak::SqliteStore store_;
    memotak::EventLog events_{false, nullptr};
    memotak::FrameLog frames_;
    memotak::ServerStats stats_;
    bool turnEnds_ = false;
    std::time_t now_ = 1700000000;
    memotak::MessageRoom room_;
};

}  // namespace fuzzing

// What the fuzz targets put behind a connection: the room with an
// in-memory store, a small directory and small limits, and a clock that
// moves only when the input says so.
//
// Each input gets a store of its own, so that an input replays the same way
// alone as in a run. Making the schema anew (the migrations) cost most of an
// input's time; so the first store's freshly migrated database is kept as
// an image, and every later store's connection starts as a copy of it
// (SQLite's deserialize, as the connection is opened): the store then finds
// its schema in place and opens as it would an existing database. SQLite
// takes its memory from a pool of the targets' own (SqlitePool).
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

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

// SQLite's memory from free lists of their own: the system's SQLite is
// built without its lookaside, so a new connection's schema and statements
// are hundreds of small allocations, each costly under the sanitizer. The
// targets look for faults in the server, not in SQLite; the lists hold no
// more than the most SQLite ever held at once.
class SqlitePool {
public:
    static void Install()
    {
        static const sqlite3_mem_methods methods{&Malloc, &Free, &Realloc, &Size, &Roundup, &Init, &Shutdown, nullptr};
        if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) __builtin_trap();
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        sqlite3_config(SQLITE_CONFIG_SINGLETHREAD);
    }

private:
    static constexpr int header = 16;  // the block's size and its list, keeping alignment
    static constexpr int lists = 13;   // blocks of 16 bytes to 64 KiB; beyond, the system's
    static inline void* free_[lists] = {};

    static int ListOf(int bytes)
    {
        int list = 0;
        for (int size = 16; size < bytes; size <<= 1) ++list;
        return list;
    }
    static int* HeaderOf(void* p) { return reinterpret_cast<int*>(static_cast<char*>(p) - header); }
    static void* Malloc(int bytes)
    {
        if (bytes <= 0) return nullptr;
        const int list = ListOf(bytes);
        const int size = list < lists ? 16 << list : bytes;
        void* block = nullptr;
        if (list < lists && free_[list] != nullptr) {
            block = free_[list];
            std::memcpy(&free_[list], block, sizeof(void*));
        } else {
            block = std::malloc(static_cast<std::size_t>(size) + header);
            if (block == nullptr) return nullptr;
        }
        int* fields = static_cast<int*>(block);
        fields[0] = size;
        fields[1] = list < lists ? list : -1;
        return static_cast<char*>(block) + header;
    }
    static void Free(void* p)
    {
        if (p == nullptr) return;
        int* fields = HeaderOf(p);
        const int list = fields[1];
        if (list < 0) return std::free(fields);
        std::memcpy(fields, &free_[list], sizeof(void*));
        free_[list] = fields;
    }
    static int Size(void* p) { return p == nullptr ? 0 : HeaderOf(p)[0]; }
    static void* Realloc(void* p, int bytes)
    {
        if (p != nullptr && bytes <= Size(p)) return p;
        void* grown = Malloc(bytes);
        if (grown == nullptr) return nullptr;
        if (p != nullptr) std::memcpy(grown, p, static_cast<std::size_t>(std::min(Size(p), bytes)));
        Free(p);
        return grown;
    }
    static int Roundup(int bytes) { return ListOf(bytes) < lists ? 16 << ListOf(bytes) : bytes; }
    static int Init(void*) { return SQLITE_OK; }
    static void Shutdown(void*) {}
};

class StoreImage {
public:
    // Opens `store` in memory, from the image once there is one.
    static void Open(memotak::MessageStore& store)
    {
        static StoreImage image;
        image.opened_ = nullptr;
        if (store.Open(":memory:").status != memotak::MessageStore::OpenStatus::Ready) __builtin_trap();
        if (image.bytes_.empty()) image.Keep();
    }

private:
    StoreImage()
    {
        SqlitePool::Install();  // before SQLite starts: the next call starts it
        current_ = this;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&StoreImage::OnOpen));
    }

    // Called by SQLite for each connection it opens, before the store uses it.
    static int OnOpen(sqlite3* db, char** /*error*/, const sqlite3_api_routines* /*api*/)
    {
        StoreImage& image = *current_;
        image.opened_ = db;
        if (image.bytes_.empty()) return SQLITE_OK;
        const auto size = static_cast<sqlite3_int64>(image.bytes_.size());
        auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(image.bytes_.size()));
        if (copy == nullptr) __builtin_trap();
        std::memcpy(copy, image.bytes_.data(), image.bytes_.size());
        if (sqlite3_deserialize(db, "main", copy, size, size,
                                SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) != SQLITE_OK) {
            __builtin_trap();
        }
        return SQLITE_OK;
    }

    // The first store, just migrated and still empty.
    void Keep()
    {
        if (opened_ == nullptr) __builtin_trap();
        sqlite3_int64 size = 0;
        unsigned char* bytes = sqlite3_serialize(opened_, "main", &size, 0);
        if (bytes == nullptr) __builtin_trap();
        bytes_.assign(bytes, bytes + size);
        sqlite3_free(bytes);
    }

    static inline StoreImage* current_ = nullptr;
    sqlite3* opened_ = nullptr;
    std::vector<unsigned char> bytes_;
};

class RoomWorld {
public:
    explicit RoomWorld(memotak::ServerConfig config)
        : config_(std::move(config)),
          room_(config_, {store_, events_, frames_, stats_, [this] { turnEnds_ = true; },
                          [this] { return now_; }})
    {
        StoreImage::Open(store_);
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

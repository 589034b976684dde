// The room: what the server does with each request, apart from how the
// bytes travel. It keeps the user directory and who is logged on, stores
// messages before anyone sees them and replays an inbox in slices as the
// reader's socket drains. Single-threaded: everything runs on the event loop.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "EventLog.h"
#include "FrameLog.h"
#include "MessageStore.h"
#include "Participant.h"
#include "ServerConfig.h"
#include "ServerStats.h"

namespace memotak {

class MessageRoom {
public:
    // The longest frame the client's reassembly takes whole.
    static constexpr std::size_t clientFrameCapacity = 4095;

    struct Services {
        MessageStore& store;
        EventLog& events;
        FrameLog& frames;
        ServerStats& stats;
        std::function<void()> requestTurnEnd;  // EndTurn() once the loop's turn is over
        std::function<std::time_t()> clock;
    };

    MessageRoom(const ServerConfig& config, Services services);
    MessageRoom(const MessageRoom&) = delete;
    MessageRoom& operator=(const MessageRoom&) = delete;

    // Reads the directory and adds the configured users.
    void Load();

    void HandleFrame(const std::shared_ptr<Participant>& from, std::string_view frame);
    // Sends the next inbox slice when the participant's output has room.
    void ContinueReplay(Participant& participant);
    void Leave(Participant& participant);
    // Commits the turn's writes, then delivers what they stored.
    void EndTurn();

    // Admin commands; false or an error text when the user is unknown.
    void Post(std::string_view from, std::string_view to, std::string_view text,
              const std::shared_ptr<Participant>& replyTo);
    bool SendError(std::string_view to, std::string_view text);
    bool Kick(std::string_view to);
    std::string AddUser(std::string_view name);
    std::string UserReport() const;
    std::string Purge(int deletedDaysAgo);
    std::size_t sessions() const { return sessionCount_; }

    static bool IsCarriableName(std::string_view name);
    static std::size_t DeliveredFrameSize(std::string_view sender, std::string_view text);

private:
    struct User {
        std::vector<Participant*> sessions;
        std::size_t inbox = 0;
        bool selfMade = false;
        std::int64_t lastSeen = 0;
    };
    struct PendingDelivery {
        std::weak_ptr<Participant> sender;
        std::string recipient;
        std::int32_t id;
        std::string frame;
    };

    void Connect(Participant& participant, std::string_view name);
    bool MayLogOn(Participant& participant, std::string_view name);
    void Unbind(Participant& participant);
    void Delete(Participant& participant, std::int32_t id);
    void SendUserList(Participant& participant);
    void Send(Participant& participant, std::string frame);
    void FailTurn();
    void ExpireSelfMadeUsers();
    std::string Refusal(std::string_view why, std::string_view detail);
    User* Find(std::string_view name);

    const ServerConfig& config_;
    Services services_;
    std::map<std::string, User, std::less<>> users_;  // sorted: the user list's order
    std::vector<PendingDelivery> pending_;
    std::size_t sessionCount_ = 0;
};

}  // namespace memotak

// The room: what the server does with each request, apart from how the
// bytes travel. It keeps each session's state and who is logged on, stores
// messages before anyone sees them and holds every answer until what came
// before it is durable, replays an inbox in slices as the reader's socket
// drains, and keeps the store from growing without bound. The user
// directory (UserDirectory) and the groups (OfficeGroups) are classes of
// their own beside it, each with its data. Sources: MessageRoom.cpp
// (sessions, sending, turns), RoomLogOn.cpp (who may log on, the room
// made for a new session, the inbox's replay), RoomGroups.cpp (writing to a group),
// RoomAdmin.cpp (the schedule and the admin commands on users and
// messages), RoomWake.cpp (delivery from a store that other servers share),
// RoomSignOn.cpp (the sign-on exchange before CONNECT), RoomSync.cpp (the
// directory, the groups and the administrator's orders for sessions as other
// servers sharing the store change and give them, and the limits counted
// over every server).
// Single-threaded: everything runs on the event loop.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "AdminWork.h"
#include "EventLog.h"
#include "FrameLog.h"
#include "GroupDirectory.h"
#include "KerberosAcceptor.h"
#include "MessageStore.h"
#include "OfficeGroups.h"
#include "Participant.h"
#include "RateBucket.h"
#include "ServerConfig.h"
#include "ServerStats.h"
#include "UserDirectory.h"

namespace memotak {


class MessageRoom : private OfficeGroups::Turn {
public:
    // The longest message frame every client's reassembly takes whole.
    static constexpr std::size_t clientFrameCapacity = 4095;
    // The longest frame the present client takes: the whole user list must fit.
    static constexpr std::size_t userListCapacity = UserDirectory::userListCapacity;
    static constexpr std::string_view noSuchUser = "No such user";

    struct Services {
        MessageStore& store;
        EventLog& events;
        FrameLog& frames;
        ServerStats& stats;
        std::function<void()> requestTurnEnd;  // EndTurn() once the loop's turn is over
        std::function<std::time_t()> clock;
        // The service's keys for Kerberos sign-on; null unless it is on.
        const KerberosCredentials* kerberos = nullptr;
    };
    // What a client of today's protocol, which makes no sign-on, is shown.
    static constexpr std::string_view signOnNeeded = "This server needs sign-on. Install the current Memotak.";
    // Kerberos tokens and first-use steps a session may send before it is
    // done: a ticket takes one round, SPNEGO two.
    static constexpr int maxSignOnRounds = 4;

    // What became of a submitted message: its id once durable, or the
    // reason it was refused.
    struct Outcome {
        std::int32_t id = 0;
        std::string refusal;
        std::string report;  // a group message's: whom it reached
        std::string notice;  // a group message's: the members it could not reach, for the sender
    };
    using Answer = std::function<void(const Outcome&)>;

    using AdminResult = memotak::AdminResult;

    MessageRoom(const ServerConfig& config, Services services);
    ~MessageRoom();
    MessageRoom(const MessageRoom&) = delete;
    MessageRoom& operator=(const MessageRoom&) = delete;

    // Reads the directory, adds the configured users and purges what is
    // due; false when the store could not be read or written.
    bool Load();

    // A client's connection joins when it opens and leaves when it closes.
    void Enter(const std::shared_ptr<Participant>& participant, std::string address);
    void Leave(Participant& participant);
    void HandleFrame(Participant& participant, std::string_view frame);
    // Sends the next inbox slice when the participant's output has room.
    void ContinueReplay(Participant& participant);
    // The user the participant is logged on as; empty before CONNECT.
    std::string_view UserOf(const Participant& participant) const;
    // Commits the turn's writes, then delivers what they stored.
    void EndTurn();
    // The schedule's work: purges deleted messages past the purge age and
    // expires unused self-made users, then tidies. True when more is due at
    // once. Of the servers sharing a store, only the holder of its schedule
    // sweeps; the others only tidy.
    bool Sweep();
    // Forgets the rates of addresses that have gone quiet.
    void Tidy();

    // Admin commands.
    void Post(std::string_view from, std::string_view to, std::string_view text, Answer answer);
    // `group` with or without its mark.
    void PostToGroup(std::string_view from, std::string_view group, std::string_view text, Answer answer);
    void PostToEveryone(std::string_view from, std::string_view text, Answer answer);
    AdminResult AddGroup(std::string_view name);
    AdminResult RemoveGroup(std::string_view name);
    // `changes`: one line per member, "+NAME" to add, "-NAME" to take out.
    AdminResult ChangeMembers(std::string_view name, std::string_view changes);
    AdminResult GroupReport() const;
    AdminResult SendError(std::string_view to, std::string_view text);
    AdminResult Kick(std::string_view to);
    AdminResult AddUser(std::string_view name);
    // Releases the user's sign-on: its next sign-on binds the name afresh.
    AdminResult ResetSignOn(std::string_view name);
    AdminResult UserReport() const;
    // The user and the messages stored for it, in slices.
    std::unique_ptr<AdminWork> StartRemoveUser(std::string_view name);
    // Messages deleted at least `deletedDaysAgo` days ago, in slices; then
    // the unused self-made users.
    std::unique_ptr<AdminWork> StartPurge(int deletedDaysAgo);
    // The same, every slice at once.
    AdminResult RemoveUser(std::string_view name);
    AdminResult Purge(int deletedDaysAgo);
    std::size_t sessions() const { return sessionCount_; }

    static bool IsCarriableName(std::string_view name);
    static std::size_t DeliveredFrameSize(std::string_view sender, std::string_view text);

private:
    class PurgeWork;
    class RemovalWork;
    using User = UserDirectory::User;
    using Users = UserDirectory::Users;
    enum class SignOnStage {
        Start,     // nothing yet
        Chosen,    // the client said HELLO, the server named its mechanism
        Kerberos,  // Kerberos tokens under way
        Done,      // `signedOnAs` is proven
        Over,      // refused, or never to be (sign-on off): SIGNON frames are ignored
    };
    struct Session {
        std::weak_ptr<Participant> participant;
        std::string address;
        std::string user;                // empty before CONNECT
        std::int64_t replayedUpTo = 0;   // the store order of the last message replayed
        bool replaying = false;          // the inbox is still being sent in slices
        bool catchingUp = false;         // that replay is a wake-up's: a failed read is the store's to retry
        bool held = false;               // its output waits for the turn's commit
        SignOnStage signOn = SignOnStage::Start;
        int signOnRounds = 0;
        std::string signedOnAs;          // the proven name, once done
        std::string canSignOn;           // sign-on off: what the client's HELLO offered, for the log
        std::unique_ptr<KerberosExchange> kerberos;  // while its tokens go back and forth
    };
    struct Address {
        RateBucket messages;
        RateBucket newUsers;
        RateBucket signOns;
    };
    struct PendingDelivery {
        Answer answer;
        std::string sender;
        std::string recipient;
        std::int32_t id;
        std::uint64_t held;
        std::string frame;
    };
    struct PendingDeletion {
        std::weak_ptr<Participant> participant;
        std::string recipient;
    };

    void Connect(Session& session, std::string_view name);
    // RoomSignOn.cpp.
    void HandleSignOn(Session& session, std::string_view frame);
    void SignOnHello(Session& session, std::string_view mechanisms);
    void SignOnKerberos(Session& session, std::string_view token);
    void SignOnFirstUse(Session& session, std::string_view name, std::string_view secret);
    bool TakeSignOnAttempt(Session& session, std::string_view mechanism);
    void RefuseSignOn(Session& session, std::string_view why, const std::string& detail);
    // The CONNECT of a server with sign-on: only the proven name.
    void ConnectSignedOn(Session& session, std::string_view name);
    void NoteSignOn(std::string_view name, std::string_view mechanism);
    // A SIGNON frame as the frame log shows it, its tickets and secrets left
    // out; nothing for any other frame. `withEtx`: a whole frame, as sent.
    static std::optional<std::string> SignOnForLog(std::string_view frame, bool withEtx);
    User* MakeUser(Session& session, std::string_view name);
    bool MayLogOn(Session& session, std::string_view name);
    bool MayMakeUser(Session& session, std::string_view name);
    bool RefuseLogOn(Session& session, std::string_view why, const std::string& detail);
    void MakeRoomForSession(User& user, std::string_view name, const Session& newcomer);
    // Why the directory as the store holds it, with a user just made, is
    // past its bounds; empty when it is not.
    std::string FullInStore();
    // The same, counting the sessions at the other servers sharing the
    // store, inside the log-on's turn. RoomSync.cpp.
    void MakeRoomInCluster(User& user, std::string_view name, const Session& newcomer, std::size_t cap);
    // `newcomer`: where the session that takes its place comes from.
    void CloseOldestSession(User& user, std::string_view name, std::string_view newcomer);
    void Unbind(Participant& participant, Session& session);
    void Delete(Session& session, std::int32_t id);
    void SendUserList(Participant& participant);
    void Send(Participant& participant, std::string frame);
    void Submit(Session& session, std::string_view to, std::string_view text);
    void Store(std::string_view from, std::string_view to, std::string_view text, const Answer& answer,
               const Session* session);
    void StoreToGroup(std::string_view from, std::string_view group, std::string_view text, const Answer& answer,
                      const Session* session);
    bool FanOut(std::string_view from, const std::vector<std::string>& recipients, const std::string& text,
                const Answer& answer, std::string_view sender);
    std::string SenderRefusal(User& sender, const Session& session, std::string_view text, std::size_t copies = 1);
    void MarkUsed(std::string_view name, User& user);
    void FailTurn();
    void ReleaseHeld();
    // What a store shared with other servers says was stored for
    // `recipient` (empty: anyone) reaches its sessions: each reads on from
    // the last message it was sent, as a replay does. RoomWake.cpp.
    void Wake(std::string_view recipient);
    void CatchUp(const std::weak_ptr<Participant>& participant);
    // Another server stored for `recipient` (empty: anyone): its count is
    // unsure, and its sessions here read on. RoomWake.cpp.
    void StoredElsewhere(std::string_view recipient);
    // The user's inbox counted again by the store; false when it cannot be.
    bool RecountInbox(std::string_view name, User& user);
    // What another server changed in the directory, read from the store,
    // and the administrator's orders it passes on. RoomSync.cpp.
    void SyncDirectory(const DirectoryChange& change);
    void SyncUser(std::string_view name, const StoredUser* stored);
    void SyncEverything();
    void Obey(const SessionOrder& order);
    // What another server let through of a rate this one keeps too.
    void ChargeRate(const RateCharge& charge);
    // Closes the user's sessions here and takes it out of the directory
    // and its groups.
    void DropUser(std::string_view name, std::string_view why);
    // The order told to the other servers sharing the store, if any.
    AdminResult TellOthers(const SessionOrder& order);
    bool CommitNow() override;
    void FailIfLost() override;
    void Release(const BytesBySender& freed);
    // Released, and told to the other servers sharing the store: what a
    // committed purge or removal gave back.
    void Freed(const BytesBySender& freed);
    void ExpireSelfMadeUsers();
    std::string Refusal(std::string_view why, std::string_view detail);
    User* Find(std::string_view name);
    Session* SessionOf(const Participant& participant);

    const ServerConfig& config_;
    Services services_;
    UserDirectory directory_;
    OfficeGroups groups_;
    BytesBySender held_;              // what each sender's messages hold in the store
    std::unordered_map<const Participant*, Session> sessions_;
    std::unordered_map<std::string, Address> addresses_;
    std::vector<PendingDelivery> pending_;
    std::vector<PendingDeletion> pendingDeletions_;
    std::vector<std::string> unsavedUsers_;  // made in the open turn
    std::vector<std::weak_ptr<Participant>> heldSessions_;  // output held until the turn's commit
    std::size_t sessionCount_ = 0;
    bool lastCommitFailed_ = false;
    // Sessions the open turn told other servers to keep at most, by user
    // and server: told at its commit.
    std::map<std::string, SessionsByServer, std::less<>> keepOrdered_;
    std::vector<RateCharge> charges_;  // what the open turn let through of the rates
};

}  // namespace memotak

#include "MessageServer.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace memotak {

namespace {

constexpr std::chrono::seconds housekeepingPeriod{1};

}  // namespace

MessageServer::MessageServer(ServerConfig config)
    : config_(std::move(config)),
      events_(config_.verbose),
      stopSignals_(io_, SIGINT, SIGTERM),
      housekeeping_(io_),
      room_(config_, MessageRoom::Services{store_, events_, frames_, stats_, [this] { RequestTurnEnd(); },
                                           [] { return std::time(nullptr); }}),
      listener_(io_, config_, room_, events_, stats_),
      admin_(io_, AdminSession::Context{room_, store_, events_, [this] { return StatsReport(); },
                                        config_.limits.adminTimeout})
{
}

MessageServer::~MessageServer() = default;

int MessageServer::Run()
{
    // A peer that resets while we write must not kill the server; a file
    // size limit must give a failed write, not a dead server.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    if (!config_.frameLog.empty() && !frames_.Open(config_.frameLog, config_.limits.frameLogBytes)) {
        events_.Error("cannot open frame log " + config_.frameLog + ": " + std::strerror(errno));
        return serveFailed;
    }
    if (const int status = OpenStore(); status != serveStopped) return status;
    room_.Load();

    std::string error;
    if (!listener_.Listen(error) ||
        (!config_.adminSocket.empty() && !admin_.Listen(config_.adminSocket, config_.adminSocketMode, error))) {
        events_.Error(error);
        return serveFailed;
    }
    if (!Announce()) return serveFailed;

    stopSignals_.async_wait([this](const std::error_code&, int signal) {
        events_.Info(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
        listener_.Stop();
        admin_.Stop();
        housekeeping_.cancel();
        room_.EndTurn();
        frames_.Flush();
        io_.stop();
    });
    listener_.Start();
    admin_.Start();
    Housekeeping();
    io_.run();
    room_.EndTurn();
    frames_.Flush();
    events_.Flush();
    return serveStopped;
}

int MessageServer::OpenStore()
{
    const MessageStore::OpenResult opened = store_.Open(config_.database, config_.limits.databaseBytes);
    const std::string what = "database " + config_.database + ": " + opened.detail;
    switch (opened.status) {
    case MessageStore::OpenStatus::Ready:
        events_.Info("database " + config_.database + ": next message id " + std::to_string(store_.nextId()));
        return serveStopped;
    case MessageStore::OpenStatus::Locked:
        events_.Error(what);
        return databaseLocked;
    case MessageStore::OpenStatus::NotOurs:
        events_.Error(what + "; not touched");
        return databaseNotOurs;
    case MessageStore::OpenStatus::ReadOnly:
    case MessageStore::OpenStatus::CannotOpen:
        break;
    }
    events_.Error("cannot use " + what);
    return databaseUnusable;
}

bool MessageServer::Announce()
{
    const auto& endpoints = listener_.endpoints();
    if (!config_.portFile.empty()) {
        // Written beside and renamed into place, so that whoever polls for
        // the file never reads half a number.
        const std::string temporary = config_.portFile + ".tmp";
        std::FILE* file = std::fopen(temporary.c_str(), "w");
        if (file == nullptr || std::fprintf(file, "%u\n", unsigned{endpoints.front().port()}) < 0 ||
            std::fclose(file) != 0 || std::rename(temporary.c_str(), config_.portFile.c_str()) != 0) {
            events_.Error("cannot write " + config_.portFile + ": " + std::strerror(errno));
            return false;
        }
    }
    for (const auto& endpoint : endpoints) {
        events_.Info("listening on " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()));
    }
    if (!config_.adminSocket.empty()) events_.Info("admin socket " + config_.adminSocket);
    return true;
}

void MessageServer::RequestTurnEnd()
{
    if (turnEndPosted_) return;
    turnEndPosted_ = true;
    // Posted behind the handlers that are ready now: everything they store
    // shares one commit, and nothing reaches a reader before it.
    asio::post(io_, [this] {
        turnEndPosted_ = false;
        room_.EndTurn();
        frames_.Flush();
    });
}

void MessageServer::Housekeeping()
{
    listener_.Sweep();
    frames_.Flush();
    events_.Tick();
    housekeeping_.expires_after(housekeepingPeriod);
    housekeeping_.async_wait([this](const std::error_code& error) {
        if (!error) Housekeeping();
    });
}

std::string MessageServer::StatsReport()
{
    const auto line = [](const char* name, std::uint64_t value) {
        return std::string(name) + " " + std::to_string(value) + "\n";
    };
    std::string report;
    report += line("connections", listener_.connections());
    report += line("connections_accepted", stats_.connectionsAccepted);
    report += line("connections_refused", stats_.connectionsRefused);
    report += line("connections_dropped", stats_.connectionsDropped);
    report += line("sessions", room_.sessions());
    report += line("messages_stored", stats_.messagesStored);
    report += line("messages_refused", stats_.messagesRefused);
    report += line("messages_held", static_cast<std::uint64_t>(store_.StoredMessages()));
    report += line("frames_delivered", stats_.framesDelivered);
    report += line("commits", store_.commits());
    report += line("commits_failed", stats_.commitsFailed);
    report += "next_id " + std::to_string(store_.nextId());
    return report;
}

}  // namespace memotak

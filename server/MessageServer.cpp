#include "MessageServer.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "PgLocation.h"
#include "PgStore.h"
#include "SqliteStore.h"

namespace memotak {

namespace {

constexpr std::chrono::seconds housekeepingPeriod{1};
// Deleted messages are purged and unused users expired this often; a purge
// that has more to do goes on at the next second.
constexpr std::chrono::hours sweepPeriod{1};

// Rounds down: 1.5 MiB reads as 1 MiB, and a file under one MiB as 0 MiB.
std::string Mebibytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

std::unique_ptr<MessageStore> MakeStore(const ServerConfig& config, EventLog& events)
{
    if (IsPostgresLocation(config.database)) return std::make_unique<PgStore>(events, config.node);
    return std::make_unique<SqliteStore>();
}

}  // namespace

MessageServer::MessageServer(ServerConfig config)
    : config_(std::move(config)),
      events_(config_.verbose),
      store_(MakeStore(config_, events_)),
      stopSignals_(io_, SIGINT, SIGTERM),
      housekeeping_(io_),
      room_(config_, MessageRoom::Services{*store_, events_, frames_, stats_, [this] { RequestTurnEnd(); },
                                           [] { return std::time(nullptr); },
                                           config_.signOn.mode == SignOnMode::Kerberos ? &kerberos_ : nullptr}),
      listener_(io_, config_, room_, events_, stats_, tls_),
      admin_(io_, AdminSession::Context{room_, *store_, events_, [this] { return StatsReport(); },
                                        config_.limits.adminTimeout})
{
}

MessageServer::~MessageServer()
{
    // The listener's socket is the loop's: it goes first.
    if (auto* pg = dynamic_cast<PgStore*>(store_.get())) pg->StopListening();
}

int MessageServer::Run(const std::function<std::string()>& ready)
{
    // A peer that resets while we write must not kill the server; a file
    // size limit must give a failed write, not a dead server.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    // Before the database: a certificate that cannot serve stops the start
    // with its own code, whatever else is wrong.
    if (!LoadTls()) return tlsUnusable;
    if (!LoadKerberos()) return keytabUnusable;
    FitOpenFileLimit();
    if (!config_.frameLog.empty() && !frames_.Open(config_.frameLog, config_.limits.frameLogBytes)) {
        events_.Error("cannot open frame log " + config_.frameLog + ": " + std::strerror(errno));
        return serveFailed;
    }
    if (const int status = OpenStore(); status != serveStopped) return status;
    if (!room_.Load()) return databaseUnusable;
    if (auto* pg = dynamic_cast<PgStore*>(store_.get())) pg->Listen(io_);
    nextSweep_ = std::chrono::steady_clock::now() + sweepPeriod;
    heldSchedule_ = store_->HoldsSchedule();

    std::string error;
    if (!listener_.Listen(error) ||
        (!config_.adminSocket.empty() && !admin_.Listen(config_.adminSocket, config_.adminSocketMode, error))) {
        events_.Error(error);
        return serveFailed;
    }
    if (!Announce()) return serveFailed;
    if (ready) {
        if (const std::string problem = ready(); !problem.empty()) events_.Warning(problem);
    }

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
    if (auto* pg = dynamic_cast<PgStore*>(store_.get())) pg->StopListening();
    frames_.Flush();
    events_.Flush();
    return serveStopped;
}

std::string MessageServer::Location() const
{
    return IsPostgresLocation(config_.database) ? MaskedLocation(config_.database) : config_.database;
}

bool MessageServer::LoadTls()
{
    std::string error;
    if (!tls_.Load(config_.tls, error)) {
        events_.Error(error + "; not serving");
        return false;
    }
    if (!tls_.enabled()) return true;
    // Sign-on is only over TLS: its plain clients are refused as with `required`.
    const char* mode = tls_.mode() == TlsMode::Required             ? "required"
                       : config_.signOn.mode != SignOnMode::None ? "required by sign-on"
                                                                 : "optional";
    events_.Info(std::string("TLS ") + mode +
                 " with the certificate of " + tls_.subject() + ", SHA-256 fingerprint " + tls_.fingerprint());
    if (!tls_.dateWarning().empty()) events_.Warning(tls_.dateWarning());
    return true;
}

bool MessageServer::LoadKerberos()
{
    switch (config_.signOn.mode) {
    case SignOnMode::None:
        return true;
    case SignOnMode::FirstUse:
        events_.Info("sign-on by first use: each name belongs to the first computer that signs on with it");
        return true;
    case SignOnMode::Kerberos:
        break;
    }
    std::string error;
    if (!kerberos_.Load(config_.signOn.keytab, error)) {
        events_.Error(error + "; not serving");
        return false;
    }
    const auto& realms = config_.signOn.realms.empty() ? kerberos_.realms() : config_.signOn.realms;
    std::string principals;
    for (const std::string& principal : kerberos_.principals()) principals += (principals.empty() ? "" : ", ") + principal;
    std::string allowed;
    for (const std::string& realm : realms) allowed += (allowed.empty() ? "" : ", ") + realm;
    events_.Info("sign-on by Kerberos as " + principals + " (keytab " + config_.signOn.keytab + "), users of " +
                 allowed);
    return true;
}

int MessageServer::OpenStore()
{
    std::string capHow;
    const std::uint64_t cap = DatabaseCap(capHow);
    const MessageStore::OpenResult opened = store_->Open(config_.database, cap);
    const std::string location = Location();
    const std::string what = "database " + location + ": " + opened.detail;
    switch (opened.status) {
    case MessageStore::OpenStatus::Ready:
        events_.Info("database " + location + ": " + Mebibytes(store_->FileBytes()) + ", next message id " +
                     (store_->reusingIds() ? "the lowest free one" : std::to_string(store_->nextId())) + "; " +
                     capHow);
        for (const std::string& note : opened.notes) events_.Info("database " + location + ": " + note);
        if (const auto* pg = dynamic_cast<const PgStore*>(store_.get())) events_.Info("node " + pg->node());
        for (const std::string& warning : opened.warnings) events_.Warning(warning);
        if (!opened.detail.empty()) events_.Warning("database " + location + ": " + opened.detail);
        return serveStopped;
    case MessageStore::OpenStatus::Damaged:
        events_.Error("database " + location + " is damaged (" + opened.detail +
                      "); not served. Restore it from a backup: stop the server, move " + location +
                      " (and any " + location + "-wal beside it) away, copy the backup in its place, start "
                      "the server again");
        return databaseDamaged;
    case MessageStore::OpenStatus::Locked:
        events_.Error(what);
        return databaseLocked;
    case MessageStore::OpenStatus::NotOurs:
        events_.Error(what + "; not touched");
        return databaseNotOurs;
    case MessageStore::OpenStatus::Unreachable:
        events_.Error("cannot reach " + what);
        return databaseUnreachable;
    case MessageStore::OpenStatus::ReadOnly:
    case MessageStore::OpenStatus::CannotOpen:
        break;
    }
    events_.Error("cannot use " + what);
    return databaseUnusable;
}

std::uint64_t MessageServer::DatabaseCap(std::string& how) const
{
    if (config_.limits.databaseBytes != 0) {
        how = "capped at " + Mebibytes(config_.limits.databaseBytes) + " by the config";
        return config_.limits.databaseBytes;
    }
    if (IsPostgresLocation(config_.database)) {
        how = "no cap: the database server's disk bounds it";
        return 0;
    }
    // Half of what the disk has free now, beside what the file holds: the
    // server never takes a disk's last bytes from the system it runs on.
    const std::string::size_type slash = config_.database.rfind('/');
    const std::string directory =
        slash == std::string::npos ? "." : config_.database.substr(0, std::max<std::size_t>(slash, 1));
    struct statvfs disk {};
    if (config_.database == ":memory:" || statvfs(directory.c_str(), &disk) != 0) {
        how = "no cap: the free space of its disk is unknown";
        return 0;
    }
    const std::uint64_t free = std::uint64_t{disk.f_bavail} * disk.f_frsize;
    struct stat file {};
    const std::uint64_t holds = stat(config_.database.c_str(), &file) == 0 ? static_cast<std::uint64_t>(file.st_size) : 0;
    const std::uint64_t cap = holds + free / 2;
    how = Mebibytes(free) + " free on its disk, capped at " + Mebibytes(cap) + " (the file and half the free space)";
    return cap;
}

void MessageServer::FitOpenFileLimit()
{
    // Every connection is a descriptor, and a few more go to the database,
    // the logs, the listeners and the admin socket. A soft limit below what
    // max-connections needs is raised as far as the hard limit allows, so an
    // administrator sets max-connections alone; a hard limit below it is
    // told at start, not found when the office's clients are refused.
    constexpr rlim_t spare = 64;
    const rlim_t needed = static_cast<rlim_t>(config_.limits.connections) + spare;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed) return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
    if (limit.rlim_cur >= needed) {
        events_.Info("open-file limit raised from " + std::to_string(before) + " to " + std::to_string(limit.rlim_cur) +
                     " for max-connections " + std::to_string(config_.limits.connections));
        return;
    }
    events_.Warning("max-connections " + std::to_string(config_.limits.connections) + " needs about " +
                    std::to_string(needed) + " open files, but the server may open only " +
                    std::to_string(limit.rlim_cur) + ": connections beyond about " +
                    std::to_string(limit.rlim_cur > spare ? limit.rlim_cur - spare : 0) +
                    " will be refused (raise LimitNOFILE, or ulimit -n)");
}

bool MessageServer::Announce()
{
    const auto& endpoints = listener_.endpoints();
    if (!config_.portFile.empty()) {
        // Written beside and renamed into place, so that whoever polls for
        // the file never reads half a number.
        const std::string temporary = config_.portFile + ".tmp";
        std::FILE* file = std::fopen(temporary.c_str(), "w");
        // The conditions stop at the first failure, so the rename happens only once the number is
        // written and the file closed. fclose is checked too, because a full disk may show only
        // when the buffer is written out.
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
    // One posted end serves the requests made until it runs: ten in one round give one commit, not
    // ten.
    if (turnEndPosted_) return;
    turnEndPosted_ = true;
    // Posted behind the handlers that are ready now: everything they store
    // shares one commit, and nothing reaches a reader before it.
    asio::post(io_, [this] {
        // Cleared before the turn is ended, so that a request made from within EndTurn posts a new
        // end instead of being dropped.
        turnEndPosted_ = false;
        room_.EndTurn();
        frames_.Flush();
    });
}

void MessageServer::Housekeeping()
{
    listener_.Sweep();
    // A node that shares a PostgreSQL database proves itself alive.
    if (auto* pg = dynamic_cast<PgStore*>(store_.get())) pg->Heartbeat();
    frames_.Flush();
    events_.Tick();
    // Of the servers sharing a store, only the holder of its schedule
    // sweeps; one that has just taken it over sweeps at once, since the
    // old holder may have gone in the middle of its work.
    const auto now = std::chrono::steady_clock::now();
    const bool holds = store_->HoldsSchedule();
    if (holds && !heldSchedule_) nextSweep_ = now;
    heldSchedule_ = holds;
    if (now >= nextSweep_) {
        const bool moreDue = holds ? room_.Sweep() : (room_.Tidy(), false);
        nextSweep_ = now + (moreDue ? housekeepingPeriod : std::chrono::seconds(sweepPeriod));
    }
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
    report += line("connections_tls", stats_.connectionsTls);
    report += line("connections_accepted", stats_.connectionsAccepted);
    report += line("connections_refused", stats_.connectionsRefused);
    report += line("connections_dropped", stats_.connectionsDropped);
    report += line("sessions", room_.sessions());
    report += line("messages_stored", stats_.messagesStored);
    report += line("messages_refused", stats_.messagesRefused);
    report += line("messages_held", static_cast<std::uint64_t>(store_->StoredMessages()));
    report += line("frames_delivered", stats_.framesDelivered);
    report += line("commits", store_->commits());
    report += line("commits_failed", stats_.commitsFailed);
    report += "next_id " + std::to_string(store_->nextId());
    return report;
}

}  // namespace memotak

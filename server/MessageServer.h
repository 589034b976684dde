// The message server as a whole: one io_context on one thread, the store
// (SQLite, or PostgreSQL when --database is a connection URI),
// the room, the clients' TCP listener and the admin socket. It also ends
// each turn of the loop: the turn's writes are committed in one transaction
// and the frame log is written out.
#pragma once

#include <asio.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AdminListener.h"
#include "EventLog.h"
#include "FrameLog.h"
#include "KerberosAcceptor.h"
#include "MessageRoom.h"
#include "MessageStore.h"
#include "ServerConfig.h"
#include "ServerStats.h"
#include "TcpListener.h"
#include "TlsContext.h"

namespace memotak {

enum ServeExit : int {
    serveStopped = 0,       // stopped by SIGTERM or SIGINT
    serveFailed = 1,        // cannot listen, cannot write the port file or the log
    serveUsage = 2,         // bad command line or config file
    databaseUnusable = 3,   // cannot be opened or written
    databaseLocked = 4,     // another server has it
    databaseNotOurs = 5,    // not a Memotak database
    databaseDamaged = 6,    // fails its check at start: to be restored from a backup
    databaseUnreachable = 7,  // its server cannot be reached now: a later start may
    tlsUnusable = 8,          // the TLS certificate or key cannot be read, is open to others, or they do not match
    keytabUnusable = 9,       // the Kerberos keytab cannot be read, is open to others, or holds no service's key
};

class MessageServer {
public:
    explicit MessageServer(ServerConfig config);
    ~MessageServer();
    MessageServer(const MessageServer&) = delete;
    MessageServer& operator=(const MessageServer&) = delete;

    // Opens the store, listens, announces the port, calls `ready` (when
    // given; what it returns, when not empty, goes to the event log as a
    // warning), then serves until SIGINT or SIGTERM. Returns the process's
    // exit code.
    int Run(const std::function<std::string()>& ready = {});

private:
    int OpenStore();
    bool LoadTls();
    bool LoadKerberos();
    std::uint64_t DatabaseCap(std::string& how) const;
    void FitOpenFileLimit();
    bool Announce();
    void RequestTurnEnd();
    void Housekeeping();
    std::string StatsReport();
    // The database as the event log shows it: a URI's password masked.
    std::string Location() const;

    ServerConfig config_;
    // Before the loop, so they outlive it: handlers the loop still holds
    // when it goes (a backup under way) end with the store still open.
    EventLog events_;
    FrameLog frames_;
    // The SQLite file, or a PostgreSQL server when the database is a
    // connection URI.
    std::unique_ptr<MessageStore> store_;
    asio::io_context io_;
    asio::signal_set stopSignals_;
    asio::steady_timer housekeeping_;
    ServerStats stats_;
    KerberosCredentials kerberos_;
    MessageRoom room_;
    TlsContext tls_;
    TcpListener listener_;
    AdminListener admin_;
    bool turnEndPosted_ = false;
    std::chrono::steady_clock::time_point nextSweep_;
    bool heldSchedule_ = false;  // the store's schedule, at the last look
};

}  // namespace memotak

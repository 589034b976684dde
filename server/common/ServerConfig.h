// Everything an administrator can set, from the config file or the command
// line. Each limit has a default that suits a small office; a limit of 0
// switches that check off where the comment says so.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace memotak {

struct ServerLimits {
    std::size_t connections = 4096;            // open TCP connections in total
    std::size_t connectionsPerAddress = 64;    // from one client address
    std::size_t sessionsPerUser = 8;           // CONNECTs bound to one user at once
    std::size_t frameBytes = 16384;            // one request frame, STX to ETX
    std::size_t textBytes = 4000;              // a MESSAGE's text
    std::size_t outputBytes = 1u << 20;        // held for one connection, sent or not
    std::size_t inboxMessages = 5000;          // undeleted messages per recipient
    std::size_t users = 2000;                  // entries in the user directory; self-made ones fill half at most
    std::size_t inboxSlice = 32;               // messages replayed per drained socket
    std::chrono::seconds connectTimeout{30};   // from accept to CONNECT
    std::chrono::seconds frameTimeout{30};     // an unfinished frame may wait this long
    std::chrono::seconds keepaliveIdle{60};    // silence before TCP keepalive probes; 0: none
    std::size_t sendBufferBytes = 64 * 1024;   // each socket's kernel send buffer; 0: the kernel's own
    std::chrono::seconds adminTimeout{5};      // an admin request must be whole within this
    double requestsPerSecond = 200;            // sustained, per connection; 0: no limit
    double requestBurst = 400;                 // requests allowed at once
    int selfMadeUserDays = 90;                 // self-made users not seen for this long expire
    int unusedUserHours = 20;                  // self-made users that never sent or got a message expire
    double selfMadeUsersPerHour = 10;          // new self-made users per client address; 0: no limit
    int purgeDays = 7;                         // deleted messages are removed this long after deletion
    std::uint64_t userStoreBytes = 16u << 20;  // what one user's sent messages hold until purged; 0: no limit
    double userMessagesPerMinute = 60;         // sustained, per sending user, also its burst; 0: no limit
    double addressMessagesPerMinute = 120;     // sustained, per client address, also its burst; 0: no limit
    std::uint64_t databaseBytes = 0;           // cap on the database file; 0: half the disk's free space
    std::uint64_t frameLogBytes = 16u << 20;   // the frame log rotates beyond this
    double tlsHandshakesPerMinute = 120;       // per client address, also its burst; 0: no limit
    double signOnsPerMinute = 120;             // sign-on attempts per client address, also its burst; 0: no limit
    double signOnFailuresPerHour = 10;         // refused first-use secrets per user name, also its burst; 0: no limit
};

// Whether clients may, or must, speak TLS on the one port.
enum class TlsMode { Off, Optional, Required };

struct TlsSettings {
    std::string certificate;           // PEM, the server's certificate first; empty: no TLS
    std::string key;                   // PEM, its private key
    TlsMode mode = TlsMode::Off;
};

// How a client proves whose name its session carries, before its CONNECT.
enum class SignOnMode { None, FirstUse, Kerberos };

struct SignOnSettings {
    SignOnMode mode = SignOnMode::None;
    std::string keytab;                // Kerberos: the service's keys
    std::vector<std::string> realms;   // Kerberos: the realms whose users may sign on; empty: the keytab's
};

// One user that the administrator allows only from some client addresses.
struct AddressRule {
    std::string user;
    std::vector<std::string> addresses;
};

// A group the config file names: `group = sales: alice, bob`.
struct GroupRule {
    std::string name;
    std::vector<std::string> members;
};

struct ServerConfig {
    std::vector<std::string> listenAddresses = {"127.0.0.1"};
    std::uint16_t port = 0;            // 0: any free port
    std::string portFile;              // receives the port number once listening
    std::string database = "memotak.db";
    std::string node;                  // among servers sharing a PostgreSQL database; empty: the host's name
    std::string adminSocket;           // empty: no admin commands
    unsigned adminSocketMode = 0660;   // who may run admin commands
    std::vector<std::string> users;    // made by the administrator
    bool selfRegistration = true;      // a CONNECT with a new name makes the user
    std::vector<AddressRule> addressRules;
    std::vector<GroupRule> groups;     // set at every start, beside those made by admin commands
    std::string everyoneGroup = "everyone";  // the built-in group of every user; empty: none
    std::vector<std::string> announceFrom;   // the only users who may write to it; empty: every user
    std::string frameLog;              // empty: no frame log
    bool verbose = false;
    TlsSettings tls;
    SignOnSettings signOn;
    ServerLimits limits;
};

}  // namespace memotak

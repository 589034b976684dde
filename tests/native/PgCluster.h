// A private PostgreSQL 15 cluster for one test: made by initdb in a
// temporary directory, run by pg_ctl as an unprivileged user (the tests
// run as root, which PostgreSQL refuses), listening on a free port of
// 127.0.0.1 only, with trust for loopback, stopped and removed at the end.
// Tests that need one skip themselves, with the reason, where PostgreSQL
// is not installed:
//
//     MEMOTAK_NEED_POSTGRES();
//     PgCluster cluster;
//     ASSERT_TRUE(cluster.Start()) << cluster.error();
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace pg_cluster {

inline constexpr const char* binDir = "/usr/lib/postgresql/15/bin";

inline bool Installed() { return access((std::string(binDir) + "/initdb").c_str(), X_OK) == 0; }

#define MEMOTAK_NEED_POSTGRES()                                                                         \
    do {                                                                                                \
        if (!pg_cluster::Installed())                                                                   \
            GTEST_SKIP() << "PostgreSQL 15 is not installed (no " << pg_cluster::binDir                 \
                         << "/initdb): bash tools/setup.sh packages installs it";                       \
    } while (false)

// A port of 127.0.0.1 that nothing listens on now.
inline int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

class PgCluster {
public:
    // `settings`: more -c options of the server ("default_transaction_read_only=on").
    explicit PgCluster(std::vector<std::string> settings = {}) : settings_(std::move(settings))
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "memotak-pg-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
        // The cluster's files must be its user's, and the server refuses to
        // run as root.
        if (geteuid() == 0) {
            const passwd* user = getpwnam("postgres");
            if (user == nullptr) user = getpwnam("nobody");
            if (user != nullptr) {
                uid_ = user->pw_uid;
                gid_ = user->pw_gid;
            }
        } else {
            uid_ = geteuid();
            gid_ = getegid();
        }
        if (!dir_.empty()) (void)chown(dir_.c_str(), uid_, gid_);
    }
    ~PgCluster()
    {
        if (lifeline_ >= 0) {
            // The watchdog stops the server and removes the directory.
            close(lifeline_);
            char byte;
            while (read(doneLine_, &byte, 1) != 0 && errno == EINTR) {
            }
            close(doneLine_);
            return;
        }
        CleanUp();
    }
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // initdb at the first call, then the server; the database "memotak" is
    // made for the tests, owned by the cluster's superuser "memotak".
    bool Start()
    {
        if (dir_.empty()) return Failed("no temporary directory");
        if (uid_ == 0) return Failed("no unprivileged user (postgres or nobody) to run PostgreSQL as");
        if (!initialized_) {
            if (!Watch()) return false;
            if (!Run({"initdb", "-D", Data(), "-U", "memotak", "--auth=trust", "-N", "-E", "UTF8", "--locale=C"}))
                return false;
            initialized_ = true;
        }
        // A port taken between the look and the start is tried again.
        for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
            if (port_ == 0 || attempt > 0) port_ = FreePort();
            std::string options = "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(port_) +
                                  " -c unix_socket_directories=" + dir_ +
                                  " -c max_connections=20 -c shared_buffers=16MB";
            for (const std::string& setting : settings_) options += " -c " + setting;
            started_ = Run({"pg_ctl", "-D", Data(), "-l", dir_ + "/server.log", "-o", options, "-w", "-t", "30",
                            "start"});
        }
        if (!started_) return false;
        if (!madeDatabase_) {
            if (!Sql("postgres", "CREATE DATABASE memotak")) return false;
            madeDatabase_ = true;
        }
        return true;
    }

    // This cluster as a streaming standby of `primary` (pg_basebackup -R),
    // started: read-only until Promote.
    bool StartStandbyOf(const PgCluster& primary)
    {
        if (dir_.empty()) return Failed("no temporary directory");
        if (uid_ == 0) return Failed("no unprivileged user (postgres or nobody) to run PostgreSQL as");
        if (!Watch()) return false;
        if (!Run({"pg_basebackup", "-D", Data(), "-R", "-X", "stream", "-c", "fast", "-h", "127.0.0.1", "-p",
                  std::to_string(primary.port()), "-U", "memotak"})) {
            return false;
        }
        initialized_ = madeDatabase_ = true;
        return Start();
    }

    // The standby becomes a primary and takes writes.
    bool Promote() { return Run({"pg_ctl", "-D", Data(), "-w", "promote"}); }

    // As an administrator's `pg_ctl stop` does: sessions ended, a clean shutdown.
    bool Stop()
    {
        if (!started_) return true;
        started_ = !Run({"pg_ctl", "-D", Data(), "-m", "fast", "-w", "stop"});
        return !started_;
    }

    int port() const { return port_; }
    const std::string& error() const { return error_; }
    const std::string& dir() const { return dir_; }

    // The connection URI of a database of this cluster.
    std::string Uri(const std::string& database = "memotak", const std::string& user = "memotak") const
    {
        return "postgresql://" + user + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
    }

    // Runs `sql` on `database` as the superuser; the first value of the
    // last result, or nullopt with error() set.
    std::optional<std::string> Query(const std::string& database, const std::string& sql)
    {
        PGconn* conn = PQconnectdb(Uri(database).c_str());
        std::optional<std::string> value;
        if (PQstatus(conn) != CONNECTION_OK) {
            error_ = PQerrorMessage(conn);
        } else {
            PGresult* result = PQexec(conn, sql.c_str());
            const ExecStatusType status = PQresultStatus(result);
            if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
                value = PQntuples(result) > 0 && PQnfields(result) > 0 ? PQgetvalue(result, 0, 0) : "";
            } else {
                error_ = PQerrorMessage(conn);
            }
            PQclear(result);
        }
        PQfinish(conn);
        return value;
    }
    bool Sql(const std::string& database, const std::string& sql) { return Query(database, sql).has_value(); }

private:
    std::string Data() const { return dir_ + "/data"; }

    void CleanUp()
    {
        if (initialized_ || started_) Run({"pg_ctl", "-D", Data(), "-m", "immediate", "-w", "stop"});
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    // A process of its own that outlives the test's: when the test ends in
    // any way (a time-out's kill too), the pipe to it closes, and it stops
    // the server and removes the directory, so that no cluster is left
    // running. Forked twice, so that it is no descendant of the test that
    // ctest's time-out would kill with it; it says it is done by closing
    // the other pipe.
    bool Watch()
    {
        int life[2], done[2];
        if (pipe2(life, O_CLOEXEC) != 0) return Failed("pipe");
        if (pipe2(done, O_CLOEXEC) != 0) {
            close(life[0]);
            close(life[1]);
            return Failed("pipe");
        }
        const pid_t pid = fork();
        if (pid < 0) return Failed("fork");
        if (pid == 0) {
            if (fork() != 0) _exit(0);
            // Nothing of the test's held open by it: not its sockets, not
            // the output that ctest waits on.
            for (int fd = 0; fd < 1024; ++fd) {
                if (fd != life[0] && fd != done[1]) close(fd);
            }
            const int none = open("/dev/null", O_RDWR);
            dup2(none, STDIN_FILENO);
            dup2(none, STDOUT_FILENO);
            dup2(none, STDERR_FILENO);
            setsid();
            char byte;
            while (read(life[0], &byte, 1) != 0 && errno == EINTR) {
            }
            initialized_ = true;
            CleanUp();
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        close(life[0]);
        close(done[1]);
        lifeline_ = life[1];
        doneLine_ = done[0];
        return true;
    }

    bool Failed(std::string why)
    {
        error_ = std::move(why);
        return false;
    }

    // One of PostgreSQL's programs as the cluster's user; its output in
    // the directory's tools.log, told in error() when it fails.
    bool Run(std::vector<std::string> args)
    {
        args[0] = std::string(binDir) + "/" + args[0];
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const std::string log = dir_ + "/tools.log";
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (out >= 0) {
                dup2(out, STDOUT_FILENO);
                dup2(out, STDERR_FILENO);
            }
            const int none = open("/dev/null", O_RDONLY);
            if (none >= 0) dup2(none, STDIN_FILENO);
            if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0)) _exit(126);
            // The cluster user may not read root's home or working directory.
            if (chdir(dir_.c_str()) != 0) _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
        std::ifstream file(log);
        std::stringstream text;
        text << file.rdbuf();
        std::ifstream serverLog(dir_ + "/server.log");
        std::stringstream server;
        server << serverLog.rdbuf();
        return Failed(args[0] + " failed: " + text.str() + server.str());
    }

    std::vector<std::string> settings_;
    std::string dir_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    int port_ = 0;
    bool initialized_ = false;
    bool started_ = false;
    bool madeDatabase_ = false;
    int lifeline_ = -1;  // to the watchdog
    int doneLine_ = -1;  // from it
    std::string error_;
};

}  // namespace pg_cluster

// memotak-server: the message server and its one-shot admin commands. Each
// command is its own command line; `serve` also reads a config file whose
// keys are its long option names, and options given on the command line
// win over the file.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "AdminClient.h"
#include "AdminProtocol.h"
#include "MessageServer.h"

namespace {

constexpr const char* defaultAdminSocket = "/run/memotak/admin.sock";
constexpr auto adminTimeout = std::chrono::seconds(5);

constexpr const char* overview =
    "usage: memotak-server COMMAND [OPTIONS]\n"
    "\n"
    "  serve    run the message server (serve --help for its options and config keys)\n"
    "  send     store a message for a user and deliver it\n"
    "  error    show an error box to every session of a user\n"
    "  kick     close every session of a user\n"
    "  users    list the user directory; users --add NAME makes a user, users --remove NAME removes\n"
    "           one with the messages stored for it\n"
    "  stats    the server's counters\n"
    "  purge    remove messages deleted at least --days days ago, and expired self-made users\n"
    "\n"
    "The admin commands talk to the server's admin socket (--socket, default /run/memotak/admin.sock).\n"
    "They exit with 0 when the server has done it, 1 when it refused (the reason on stderr), 2 when\n"
    "it cannot be reached or does not answer within 5 s, or on bad usage.\n";

// Parses `args` (the command's name first); returns an exit code when the
// command must end now.
std::optional<int> Parse(CLI::App& app, int argc, char** argv)
{
    // A single-valued option given twice takes the later value, so a
    // script may add its defaults in front of its caller's options.
    for (CLI::Option* option : app.get_options()) {
        if (option->get_items_expected_max() <= 1) option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
    try {
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "%s: %s\n", app.get_name().c_str(), error.what());
        return memotak::serveUsage;
    }
    return std::nullopt;
}

void AddLimitOptions(CLI::App& app, memotak::ServerLimits& limits)
{
    app.add_option("--max-connections", limits.connections, "open connections in total")->capture_default_str();
    app.add_option("--max-connections-per-address", limits.connectionsPerAddress)->capture_default_str();
    app.add_option("--max-sessions-per-user", limits.sessionsPerUser)->capture_default_str();
    app.add_option("--max-frame-bytes", limits.frameBytes, "one request frame")->capture_default_str();
    app.add_option("--max-text-bytes", limits.textBytes, "a MESSAGE's text")->capture_default_str();
    app.add_option("--max-output-bytes", limits.outputBytes, "held for one connection")->capture_default_str();
    app.add_option("--max-inbox", limits.inboxMessages, "undeleted messages per user")->capture_default_str();
    app.add_option("--max-users", limits.users, "entries in the user directory")->capture_default_str();
    app.add_option("--inbox-slice", limits.inboxSlice, "messages replayed at a time")->capture_default_str();
    app.add_option("--connect-timeout", limits.connectTimeout, "seconds from accept to CONNECT")->capture_default_str();
    app.add_option("--frame-timeout", limits.frameTimeout, "seconds an unfinished frame may wait")->capture_default_str();
    app.add_option("--requests-per-second", limits.requestsPerSecond, "per connection; 0: no limit")
        ->capture_default_str();
    app.add_option("--request-burst", limits.requestBurst)->capture_default_str();
    app.add_option("--self-made-user-days", limits.selfMadeUserDays, "self-made users not seen for this long expire")
        ->capture_default_str();
    app.add_option("--unused-user-hours", limits.unusedUserHours,
                   "self-made users that never sent or got a message expire")
        ->check(CLI::NonNegativeNumber)->capture_default_str();
    app.add_option("--self-made-users-per-hour", limits.selfMadeUsersPerHour, "per client address; 0: no limit")
        ->check(CLI::NonNegativeNumber)->capture_default_str();
    app.add_option("--purge-days", limits.purgeDays, "deleted messages are removed this long after deletion")
        ->check(CLI::NonNegativeNumber)->capture_default_str();
    app.add_option("--max-user-store-bytes", limits.userStoreBytes,
                   "what one user's sent messages hold until purged; 0: no limit")
        ->capture_default_str();
    app.add_option("--user-messages-per-minute", limits.userMessagesPerMinute, "per sending user; 0: no limit")
        ->check(CLI::NonNegativeNumber)->capture_default_str();
    app.add_option("--address-messages-per-minute", limits.addressMessagesPerMinute,
                   "per client address; 0: no limit")
        ->check(CLI::NonNegativeNumber)->capture_default_str();
    app.add_option("--max-database-bytes", limits.databaseBytes, "0: half the free space of its disk at start")
        ->capture_default_str();
    app.add_option("--log-max-bytes", limits.frameLogBytes, "the frame log rotates beyond this")->capture_default_str();
}

bool ParseAddressRules(const std::vector<std::string>& rules, memotak::ServerConfig& config)
{
    for (const std::string& rule : rules) {
        const std::size_t equals = rule.find('=');
        if (equals == std::string::npos || equals == 0) {
            std::fprintf(stderr, "memotak-server serve: --allow wants USER=ADDRESS[,ADDRESS...], not '%s'\n",
                         rule.c_str());
            return false;
        }
        memotak::AddressRule parsed{rule.substr(0, equals), {}};
        for (const std::string& address : CLI::detail::split(rule.substr(equals + 1), ',')) {
            if (!address.empty()) parsed.addresses.push_back(address);
        }
        config.addressRules.push_back(std::move(parsed));
    }
    return true;
}

int Serve(int argc, char** argv)
{
    memotak::ServerConfig config;
    CLI::App app{"Runs the Memotak message server.", "memotak-server serve"};
    app.set_config("--config", "", "read options from FILE (key = value, keys are the long option names)")
        ->type_name("FILE");
    app.allow_config_extras(false);
    std::string mode = "0660";
    std::vector<std::string> rules;
    app.add_option("--listen", config.listenAddresses, "addresses to listen on")->capture_default_str();
    app.add_option("--port", config.port, "TCP port; 0 takes any free one")->capture_default_str();
    app.add_option("--port-file", config.portFile, "receives the port once listening");
    app.add_option("--database", config.database, "the SQLite database")->capture_default_str();
    app.add_option("--admin-socket", config.adminSocket, "Unix socket for the admin commands; none when empty");
    app.add_option("--admin-socket-mode", mode, "its file mode, octal")->capture_default_str();
    app.add_option("--user", config.users, "a user made by the administrator");
    app.add_option("--self-registration", config.selfRegistration, "a CONNECT with a new name makes the user")
        ->capture_default_str();
    app.add_option("--allow", rules, "USER=ADDRESS[,ADDRESS...]: the only client addresses USER may log on from");
    app.add_option("--log", config.frameLog, "frame log file");
    app.add_flag("--verbose", config.verbose, "log debug events too");
    AddLimitOptions(app, config.limits);
    if (const auto done = Parse(app, argc, argv)) return *done;
    try {
        config.adminSocketMode = static_cast<unsigned>(std::stoul(mode, nullptr, 8)) & 0777;
    } catch (const std::exception&) {
        std::fprintf(stderr, "memotak-server serve: bad --admin-socket-mode '%s'\n", mode.c_str());
        return memotak::serveUsage;
    }
    if (!ParseAddressRules(rules, config)) return memotak::serveUsage;
    if (config.listenAddresses.empty()) config.listenAddresses.push_back("127.0.0.1");
    memotak::MessageServer server(std::move(config));
    return server.Run();
}

int Admin(const std::string& command, int argc, char** argv)
{
    CLI::App app{"A Memotak admin command: see memotak-server --help.", "memotak-server " + command};
    std::string socket = defaultAdminSocket;
    std::string from = "Memotak";
    std::string to;
    std::string add;
    std::string remove;
    bool escapes = false;
    int days = 0;
    std::vector<std::string> words;
    app.add_option("--socket", socket, "the server's admin socket")->capture_default_str();
    const bool takesUser = command == "send" || command == "error" || command == "kick";
    const bool takesText = command == "send" || command == "error";
    if (takesUser) app.add_option("--to", to, "the user")->required();
    if (command == "send") app.add_option("--from", from, "the sender shown")->capture_default_str();
    if (command == "users") {
        app.add_option("--add", add, "make this user");
        app.add_option("--remove", remove, "remove this user and the messages stored for it")->excludes("--add");
    }
    if (command == "purge") app.add_option("--days", days, "deleted at least this long ago")->capture_default_str();
    if (takesText) {
        app.add_flag("--escapes", escapes, "\\n is a line break (CR LF); \\r, \\t, \\\\ and \\xHH are bytes");
        app.add_option("text", words, "the text; words are joined by spaces");
    }
    if (const auto done = Parse(app, argc, argv)) return *done == 0 ? 0 : memotak::adminUnreachable;

    std::string text = CLI::detail::join(words, " ");
    if (escapes) text = memotak::DecodeEscapes(text);
    std::string request;
    if (command == "send") request = memotak::BuildAdminSend(from, to, text);
    if (command == "error") request = memotak::BuildAdminError(to, text);
    if (command == "kick") request = memotak::BuildAdminKick(to);
    if (command == "users") {
        request = !add.empty()      ? memotak::BuildAdminAddUser(add)
                  : !remove.empty() ? memotak::BuildAdminRemoveUser(remove)
                                    : memotak::BuildAdminUsers();
    }
    if (command == "stats") request = memotak::BuildAdminStats();
    if (command == "purge") request = memotak::BuildAdminPurge(days);
    return memotak::RunAdminCommand(socket, request, adminTimeout);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc >= 2 ? argv[1] : "";
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(overview, stdout);
        return 0;
    }
    if (command == "serve") return Serve(argc, argv);
    for (const char* admin : {"send", "error", "kick", "users", "stats", "purge"}) {
        if (command == admin) return Admin(command, argc, argv);
    }
    std::fprintf(stderr, "memotak-server: %s\n%s",
                 command.empty() ? "no command" : ("unknown command '" + command + "'").c_str(), overview);
    return memotak::adminUnreachable;
}

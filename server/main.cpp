// memotak-server: the message server and its one-shot admin commands. Each
// command is its own command line; `serve` also reads a config file whose
// keys are its long option names, and options given on the command line
// win over the file.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "AdminClient.h"
#include "AdminProtocol.h"
#include "MessageServer.h"
#include "ServiceNotify.h"
#include "TlsCertificate.h"

#include <netdb.h>
#include <unistd.h>

namespace {

// Overview spells the same path out in its text, so a change here must be made there too.
constexpr const char* defaultAdminSocket = "/run/memotak/admin.sock";
// Parse compares the app's name with this to know that serve is running, so Serve has to make its
// app with this very constant.
constexpr const char* serveName = "memotak-server serve";
constexpr const char* defaultConfig = "/etc/memotak/memotak-server.conf";
constexpr const char* defaultCertificate = "/var/lib/memotak/tls-certificate.pem";
constexpr const char* defaultKey = "/var/lib/memotak/tls-key.pem";

// The list of commands comes from the admin table, behind `serve`.
std::string Overview()
{
    std::string text = "usage: memotak-server COMMAND [OPTIONS]\n\n"
                       "  serve    run the message server (serve --help for its options and config keys)\n"
                       "  tls-init make a self-signed TLS certificate and key for the server; prints its fingerprint\n";
    std::string_view previous;
    // A row without a selector is listed, an option's row is not, and of a word's sub-command rows
    // only the first is: of a, b and c only a's summary appears. Neighbours are compared, so the
    // rows of one word must stand together in the table, or it would be listed again.
    for (const memotak::AdminCommand& command : memotak::AdminCommands()) {
        // An option of the command before it; of sub-commands, the first stands for the command.
        const bool first = command.command != previous;
        previous = command.command;
        if (!command.selector.empty() && !(first && command.selector[0] != '-')) continue;
        std::string name(command.command);
        name.resize(std::max<std::size_t>(name.size(), 8), ' ');
        text += "  " + name + " " + std::string(command.summary) + "\n";
    }
    text += "\n"
            "The admin commands talk to the server's admin socket (--socket, default /run/memotak/admin.sock).\n"
            "They exit with 0 when the server has done it, 1 when it refused (the reason on stderr), 2 when\n"
            "it cannot be reached or does not answer in time (5 s; backup waits until the copy is done), or\n"
            "on bad usage.\n";
    return text;
}

// Parses `args` (the command's name first); returns an exit code when the
// command must end now.
std::optional<int> Parse(CLI::App& app, int argc, char** argv)
{
    // A single-valued option given twice takes the later value, so a
    // script may add its defaults in front of its caller's options.
    for (CLI::Option* option : app.get_options()) {
        // The library refuses a repeated single-valued option by default. Options that fill a
        // list, such as --user and --allow, expect more than one value and are left to collect
        // them all.
        if (option->get_items_expected_max() <= 1) option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
    try {
        // The command word takes the place of the program name, which the parser skips: for
        // "memotak-server serve --port 0" parsing starts at --port. So argc must be at least 2.
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::CallForHelp&) {
        // A request for help is thrown as a kind of ParseError too, so it has to be caught first,
        // or --help would end as a usage error.
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& error) {
        // The server's own lines have the event log's form, for the journal.
        if (app.get_name() == serveName) {
            std::fprintf(stderr, "memotak-server: error: %s\n", error.what());
        } else {
            std::fprintf(stderr, "%s: %s\n", app.get_name().c_str(), error.what());
        }
        return memotak::serveUsage;
    }
    return std::nullopt;
}

// Ties each option to a field of limits by reference, so limits must outlive the parsing. The
// defaults that --help shows are read from the fields at this moment, and an option not given
// leaves its field alone.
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
    app.add_option("--keepalive", limits.keepaliveIdle, "seconds of silence before TCP keepalive probes; 0: none")
        ->capture_default_str();
    app.add_option("--send-buffer-bytes", limits.sendBufferBytes, "each connection's kernel send buffer; 0: the kernel's")
        ->capture_default_str();
    app.add_option("--admin-timeout", limits.adminTimeout, "seconds an admin request may take to arrive")
        ->capture_default_str();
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
    app.add_option("--tls-handshakes-per-minute", limits.tlsHandshakesPerMinute,
                   "per client address, also its burst; 0: no limit")
        ->check(CLI::NonNegativeNumber)->capture_default_str();
    app.add_option("--sign-ons-per-minute", limits.signOnsPerMinute,
                   "sign-on attempts per client address, also its burst; 0: no limit")
        ->check(CLI::NonNegativeNumber)->capture_default_str();
    app.add_option("--sign-on-failures-per-hour", limits.signOnFailuresPerHour,
                   "refused first-use secrets per user name, also its burst; 0: no limit")
        ->check(CLI::NonNegativeNumber)->capture_default_str();
}

// --tls: off without a certificate; with one, optional unless set.
bool ParseTlsMode(const std::string& mode, memotak::TlsSettings& tls)
{
    const std::string chosen = mode.empty() ? (tls.certificate.empty() ? "off" : "optional") : mode;
    // Any other word would count as off here; Serve's IsMember check lets only the three words
    // through, so a misspelt mode ends in a usage error instead of turning TLS off.
    tls.mode = chosen == "required" ? memotak::TlsMode::Required
               : chosen == "optional" ? memotak::TlsMode::Optional
                                      : memotak::TlsMode::Off;
    // Catches a mode that needs a certificate without one; the next check catches half a pair in
    // every mode. A lone --tls-key passes here, as its mode is off, and is refused below.
    if (tls.mode != memotak::TlsMode::Off && tls.certificate.empty()) {
        std::fprintf(stderr, "memotak-server: error: --tls %s needs --tls-certificate and --tls-key\n", chosen.c_str());
        return false;
    }
    if (tls.certificate.empty() != tls.key.empty()) {
        std::fprintf(stderr, "memotak-server: error: --tls-certificate and --tls-key go together\n");
        return false;
    }
    return true;
}

// --sign-on: only over TLS, since a signed-on session in clear could be
// taken over; a keytab only with Kerberos.
bool ParseSignOn(const std::string& mode, memotak::ServerConfig& config)
{
    using memotak::SignOnMode;
    memotak::SignOnSettings& signOn = config.signOn;
    signOn.mode = mode == "kerberos" ? SignOnMode::Kerberos : mode == "first-use" ? SignOnMode::FirstUse : SignOnMode::None;
    if (signOn.mode == SignOnMode::None) return true;
    // Reads the mode that ParseTlsMode sets, so it has to run after it: before, the mode would
    // still be Off and any sign-on would be refused. Optional TLS is enough to pass.
    if (config.tls.mode == memotak::TlsMode::Off) {
        std::fprintf(stderr, "memotak-server: error: --sign-on %s needs TLS (--tls-certificate and --tls-key, "
                             "not --tls off): a session in clear could be taken over\n", mode.c_str());
        return false;
    }
    if (signOn.mode == SignOnMode::Kerberos && signOn.keytab.empty()) {
        std::fprintf(stderr, "memotak-server: error: --sign-on kerberos needs --keytab\n");
        return false;
    }
    return true;
}

// Makes one AddressRule per --allow value, split at its first equals sign. The addresses are taken
// as text and not checked here, and two rules for one user stay two entries in the order given.
bool ParseAddressRules(const std::vector<std::string>& rules, memotak::ServerConfig& config)
{
    for (const std::string& rule : rules) {
        const std::size_t equals = rule.find('=');
        if (equals == std::string::npos || equals == 0) {
            std::fprintf(stderr, "memotak-server: error: --allow wants USER=ADDRESS[,ADDRESS...], not '%s'\n",
                         rule.c_str());
            return false;
        }
        memotak::AddressRule parsed{rule.substr(0, equals), {}};
        // Empty pieces are dropped: "alice=A,,B" gives A and B, and "alice=" gives a rule whose
        // address list is empty.
        for (const std::string& address : CLI::detail::split(rule.substr(equals + 1), ',')) {
            if (!address.empty()) parsed.addresses.push_back(address);
        }
        config.addressRules.push_back(std::move(parsed));
    }
    return true;
}

std::string Trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    // For blank or empty text substr would be called with npos and throw, so it ends here with an
    // empty string. Otherwise " bob " has its first letter at 1 and its last at 3, which gives a
    // length of 3.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// `NAME: USER, USER, ...`; the members may also come as items of their own
// when the config file's reader splits the line at its commas.
bool ParseGroupRules(const std::vector<std::string>& rules, memotak::ServerConfig& config)
{
    for (const std::string& rule : rules) {
        const std::size_t colon = rule.find(':');
        if (colon == std::string::npos) {
            // An item without a colon belongs to the group before it: "sales: alice, bob" may come
            // as "sales: alice" and "bob", and bob is then added to sales. So the order of the
            // items matters, and with no group yet there is nothing to add to.
            if (config.groups.empty()) {
                std::fprintf(stderr, "memotak-server: error: --group wants NAME: USER[, USER...], not '%s'\n",
                             rule.c_str());
                return false;
            }
            if (const std::string member = Trimmed(rule); !member.empty()) config.groups.back().members.push_back(member);
            continue;
        }
        memotak::GroupRule parsed{Trimmed(rule.substr(0, colon)), {}};
        for (const std::string& member : CLI::detail::split(rule.substr(colon + 1), ',')) {
            if (const std::string name = Trimmed(member); !name.empty()) parsed.members.push_back(name);
        }
        config.groups.push_back(std::move(parsed));
    }
    return true;
}

// Binds the options to config, parses, then makes the checks that the parser cannot, and only then
// builds the server. Bad usage is reported on stderr and returns serveUsage before a MessageServer
// exists; otherwise the result is what Run returns.
int Serve(int argc, char** argv)
{
    memotak::ServerConfig config;
    CLI::App app{"Runs the Memotak message server.", serveName};
    app.set_config("--config", "", "read options from FILE (key = value, keys are the long option names)")
        ->type_name("FILE");
    // An unknown key in the config file is an error, so a misspelt limit stops the start instead
    // of leaving the default in force.
    app.allow_config_extras(false);
    std::string mode = "0660";
    std::vector<std::string> rules;
    std::vector<std::string> groups;
    app.add_option("--listen", config.listenAddresses, "addresses to listen on")->capture_default_str();
    app.add_option("--port", config.port, "TCP port; 0 takes any free one")->capture_default_str();
    app.add_option("--port-file", config.portFile, "receives the port once listening");
    app.add_option("--database", config.database,
                   "the SQLite database file, or a PostgreSQL server's connection URI (postgresql://...)")
        ->capture_default_str();
    app.add_option("--node", config.node,
                   "this server's name among those sharing a PostgreSQL database; the host's name when empty")
        ->check([](const std::string& name) {
            if (name.size() > 63) return std::string("at most 63 characters");
            for (const char c : name) {
                // Refuses blanks, control characters and every byte above '~'. It holds whether
                // char is signed or not: byte 0xC3 is either negative and so below the blank, or
                // 195 and so above '~'.
                if (c <= ' ' || c > '~') return std::string("letters, digits and punctuation only");
            }
            return std::string();
        });
    app.add_option("--admin-socket", config.adminSocket, "Unix socket for the admin commands; none when empty");
    app.add_option("--admin-socket-mode", mode, "its file mode, octal")->capture_default_str();
    app.add_option("--user", config.users, "a user made by the administrator");
    app.add_option("--self-registration", config.selfRegistration, "a CONNECT with a new name makes the user")
        ->capture_default_str();
    app.add_option("--allow", rules, "USER=ADDRESS[,ADDRESS...]: the only client addresses USER may log on from");
    app.add_option("--group", groups, "NAME: USER[, USER...]: a group of users, set at every start");
    app.add_option("--everyone-group", config.everyoneGroup, "the group of every user; none when empty")
        ->capture_default_str();
    app.add_option("--announce-from", config.announceFrom, "the only users who may write to the everyone group");
    app.add_option("--log", config.frameLog, "frame log file");
    app.add_flag("--verbose", config.verbose, "log debug events too");
    // Stays empty when --tls is not given, which ParseTlsMode needs to tell "not set" from an
    // explicit off: with a certificate the first becomes optional, the second stays off.
    std::string tlsMode;
    app.add_option("--tls-certificate", config.tls.certificate, "PEM certificate (then its chain) for TLS clients")
        ->type_name("FILE");
    app.add_option("--tls-key", config.tls.key, "its PEM private key, readable by the service's user alone")
        ->type_name("FILE");
    app.add_option("--tls", tlsMode, "off, optional or required; default: optional with a certificate, else off")
        ->check(CLI::IsMember({"off", "optional", "required"}));
    std::string signOn = "none";
    app.add_option("--sign-on", signOn, "none, first-use or kerberos: how a client proves its user's name (needs TLS)")
        ->check(CLI::IsMember({"none", "first-use", "kerberos"}))->capture_default_str();
    app.add_option("--keytab", config.signOn.keytab, "Kerberos keytab of the service (memotak/HOST@REALM)")
        ->type_name("FILE");
    app.add_option("--realm", config.signOn.realms,
                   "a Kerberos realm whose users may sign on; default: the realms of the keytab's keys");
    AddLimitOptions(app, config.limits);
    if (const auto done = Parse(app, argc, argv)) return *done;
    try {
        // Read as octal: "0660" is 6*64 + 6*8 = 432. The mask keeps the nine permission bits, so
        // "1770" becomes 0770. Text such as "rw" or too large a number makes stoul throw, which
        // ends as a usage error.
        config.adminSocketMode = static_cast<unsigned>(std::stoul(mode, nullptr, 8)) & 0777;
    } catch (const std::exception&) {
        std::fprintf(stderr, "memotak-server: error: bad --admin-socket-mode '%s'\n", mode.c_str());
        return memotak::serveUsage;
    }
    if (!ParseAddressRules(rules, config) || !ParseGroupRules(groups, config) || !ParseTlsMode(tlsMode, config.tls) ||
        !ParseSignOn(signOn, config)) {
        return memotak::serveUsage;
    }
    // ParseGroupRules trims the group names it reads, so a name with blanks at its ends could not
    // equal one of them. A name of blanks alone is refused too, while an empty one passes.
    if (const std::string& everyone = config.everyoneGroup; !everyone.empty() && Trimmed(everyone) != everyone) {
        std::fprintf(stderr, "memotak-server: error: --everyone-group '%s' has blanks at its ends\n", everyone.c_str());
        return memotak::serveUsage;
    }
    if (config.listenAddresses.empty()) config.listenAddresses.push_back("127.0.0.1");
    memotak::MessageServer server(std::move(config));
    // Under systemd (Type=notify) the start is done only once it listens.
    return server.Run(memotak::NotifyServiceReady);
}

// This machine's name, and its full name when the resolver knows another.
std::vector<std::string> HostNames()
{
    // Zero-filled and passed one byte short, so the text ends with a zero even if the name is cut
    // off.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return {};
    std::vector<std::string> names = {host};
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
        // The first result carries the canonical name, and only because AI_CANONNAME asks for it.
        // It is added when it differs, so a host already known by its full name appears once. If
        // the resolver fails, the plain name is used alone.
        if (found != nullptr && found->ai_canonname != nullptr && names[0] != found->ai_canonname) {
            names.emplace_back(found->ai_canonname);
        }
        freeaddrinfo(found);
    }
    return names;
}

// `tls-init`: a self-signed certificate and key where the service reads
// them (the config's tls-certificate and tls-key, else under
// /var/lib/memotak); the fingerprint alone on stdout, for the installers.
int TlsInit(int argc, char** argv)
{
    CLI::App app{"Makes a self-signed TLS certificate and key for this server and prints the certificate's SHA-256 "
                 "fingerprint (the installers' PIN). The certificate names this host, and NAMEs given.",
                 "memotak-server tls-init"};
    memotak::SelfSignedRequest request;
    // Set before the options are added, so that --help shows these paths and they hold when
    // neither the command line nor the config gives others.
    request.certificatePath = defaultCertificate;
    request.keyPath = defaultKey;
    std::vector<std::string> names;
    app.set_config("--config", defaultConfig, "take tls-certificate and tls-key from this server config, if it exists")
        ->type_name("FILE");
    // The file is the server's config and has keys that mean nothing here, such as port; they are
    // ignored, where Serve refuses unknown ones.
    app.allow_config_extras(CLI::config_extras_mode::ignore_all);
    app.add_option("--tls-certificate", request.certificatePath, "where the certificate goes")
        ->type_name("FILE")->capture_default_str();
    app.add_option("--tls-key", request.keyPath, "where the key goes (made 0600)")->type_name("FILE")
        ->capture_default_str();
    app.add_option("--days", request.days, "how long the certificate is valid")
        ->check(CLI::Range(1, 36500))->capture_default_str();
    app.add_flag("--force", request.replace, "replace a certificate and key that exist (desks that pin the old one "
                                             "then refuse the server)");
    app.add_option("NAME", names, "more DNS names of the server, as the desks name it");
    if (const auto done = Parse(app, argc, argv)) return *done == 0 ? 0 : 2;
    request.names = HostNames();
    for (const std::string& name : names) {
        if (std::find(request.names.begin(), request.names.end(), name) == request.names.end()) {
            request.names.push_back(name);
        }
    }
    std::string error;
    const std::string fingerprint = memotak::MakeSelfSigned(request, error);
    if (fingerprint.empty()) {
        std::fprintf(stderr, "memotak-server tls-init: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr,
                 "memotak-server tls-init: certificate %s for %s, valid %d days; key %s (0600).\n"
                 "The server uses them with tls-certificate and tls-key in its config, after a restart.\n"
                 "The SHA-256 fingerprint for the installers (/PIN=... or PIN=...):\n",
                 request.certificatePath.c_str(), CLI::detail::join(request.names, ", ").c_str(), request.days,
                 request.keyPath.c_str());
    std::printf("%s\n", fingerprint.c_str());
    return 0;
}

// What an admin command's options hold once parsed.
struct AdminOptions {
    std::string socket = defaultAdminSocket;
    std::string from = "Memotak";
    std::string to;
    std::string name;  // after a sub-command
    std::string file;
    bool escapes = false;
    int days = 0;
    std::vector<std::string> words;
    std::vector<std::string> adds, removes;
    std::vector<std::string> selected;  // by row: the value of its selecting option
};

bool Carries(const std::vector<const memotak::AdminCommand*>& rows, memotak::AdminField field)
{
    return std::any_of(rows.begin(), rows.end(), [field](const memotak::AdminCommand* row) {
        return std::find(row->fields.begin(), row->fields.end(), field) != row->fields.end();
    });
}

// A selector has three forms: empty for the plain request of a word, a leading dash for an option
// that picks the request, and else the name of a sub-command. The empty test comes first, as
// selector[0] needs a character to read.
bool IsSubcommand(const memotak::AdminCommand& row) { return !row.selector.empty() && row.selector[0] != '-'; }

// The options of every request that the command's word (or sub-command)
// stands for.
void AddAdminOptions(CLI::App& app, const std::vector<const memotak::AdminCommand*>& rows, AdminOptions& options)
{
    using memotak::AdminField;
    // Required unless an option picks another request (send --to-group).
    const bool selected = std::any_of(rows.begin(), rows.end(), [](const auto* row) { return !row->selector.empty(); });
    if (Carries(rows, AdminField::To)) {
        CLI::Option* to = app.add_option("--to", options.to, "the user");
        // When a row has a selector, the parser cannot tell yet whether --to is needed;
        // ChosenRequest checks it once the row is known.
        if (!selected) to->required();
    }
    if (Carries(rows, AdminField::From)) {
        app.add_option("--from", options.from, "the sender shown, marked as the administrator's")
            ->capture_default_str();
    }
    // add_option keeps a reference to an element of selected, so the vector gets its full size
    // first; growing it after that would leave the references dangling.
    options.selected.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i]->selector.empty() || IsSubcommand(*rows[i])) continue;
        const std::string option(rows[i]->selector);
        const std::string help(rows[i]->summary);
        const auto& fields = rows[i]->fields;
        // An option whose request carries a name takes that name as its value, kept under the
        // row's index for AdminRequestFrom; any other is a flag, and only its presence counts.
        if (std::find(fields.begin(), fields.end(), AdminField::Name) != fields.end()) {
            app.add_option(option, options.selected[i], help);
        } else {
            app.add_flag(option, help);
        }
    }
    if (rows.size() == 1 && IsSubcommand(*rows[0]) && Carries(rows, AdminField::Name)) {
        app.add_option("NAME", options.name, "the group")->required();
    }
    if (Carries(rows, AdminField::Members)) {
        app.add_option("--add", options.adds, "users to add");
        app.add_option("--remove", options.removes, "users to take out");
    }
    if (Carries(rows, AdminField::Days)) {
        app.add_option("--days", options.days, "deleted at least this long ago")
            ->capture_default_str()
            ->check(CLI::NonNegativeNumber);
    }
    if (Carries(rows, AdminField::Text)) {
        app.add_flag("--escapes", options.escapes, "\\n is a line break (CR LF); \\r, \\t, \\\\ and \\xHH are bytes");
        app.add_option("text", options.words, "the text; words are joined by spaces");
    }
    if (Carries(rows, AdminField::File)) {
        app.add_option("FILE", options.file, "a file that does not exist yet")->required();
    }
}

// The row whose selecting option was given, else the plain one; null with a
// reason on stderr when the options do not pick one.
const memotak::AdminCommand* ChosenRequest(const CLI::App& app, const std::vector<const memotak::AdminCommand*>& rows,
                                           std::size_t& row)
{
    const memotak::AdminCommand* plain = nullptr;
    const memotak::AdminCommand* selected = nullptr;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Both lookups throw when app has no such option or sub-command, so rows must be the same
        // rows that AddAdminOptions was given.
        const bool given = IsSubcommand(*rows[i]) ? app.got_subcommand(std::string(rows[i]->selector))
                                                  : !rows[i]->selector.empty() && app.count(std::string(rows[i]->selector)) > 0;
        if (rows[i]->selector.empty()) {
            // A plain row takes the index only while nothing is selected. With rows --x and then
            // plain, and --x given, row becomes 0 and stays 0 when the loop reaches the plain one.
            if (selected == nullptr) row = i;
            plain = rows[i];
        } else if (given) {
            if (selected != nullptr) {
                std::fprintf(stderr, "%s: one of its options at a time\n", app.get_name().c_str());
                return nullptr;
            }
            selected = rows[i];
            row = i;
        }
    }
    const memotak::AdminCommand* chosen = selected != nullptr ? selected : plain;
    // Happens when each row has a selector and none was given: there is no plain request to fall
    // back to, and the null goes back through the last line.
    if (chosen == nullptr) {
        std::fprintf(stderr, "%s: which one? see --help\n", app.get_name().c_str());
    } else if (std::find(chosen->fields.begin(), chosen->fields.end(), memotak::AdminField::To) != chosen->fields.end() &&
               app.count("--to") == 0) {
        std::fprintf(stderr, "%s: --to is required\n", app.get_name().c_str());
        return nullptr;
    }
    return chosen;
}

// Puts the changes into one text, a line for each user: adding alice and bob and removing carol
// gives "+alice", "+bob" and "-carol" with line breaks between. Additions come before removals
// whatever their order on the command line, and no changes give an empty text.
std::string MemberChanges(const AdminOptions& options)
{
    std::string changes;
    for (const auto& [sign, names] : {std::pair{'+', &options.adds}, std::pair{'-', &options.removes}}) {
        for (const std::string& name : *names) {
            if (!changes.empty()) changes.push_back('\n');
            changes += sign + name;
        }
    }
    return changes;
}

std::string AdminRequestFrom(const memotak::AdminCommand& command, const AdminOptions& options, std::size_t row)
{
    using memotak::AdminField;
    // The shell has split the text into words, so several blanks between unquoted words become
    // one; a quoted text is a single word and keeps them. Escapes are decoded after the joining.
    std::string text = CLI::detail::join(options.words, " ");
    if (options.escapes) text = memotak::DecodeEscapes(text);
    const std::string days = std::to_string(options.days);
    const std::string changes = MemberChanges(options);
    // The server may run in another directory: it gets the whole path.
    std::string file;
    std::error_code ignored;
    // lexically_normal works on the text alone, so the file need not exist: from /srv,
    // "copies/../a.db" becomes "/srv/a.db". If the path cannot be made absolute, an empty one
    // comes back and file stays empty.
    if (!options.file.empty()) file = std::filesystem::absolute(options.file, ignored).lexically_normal().string();
    memotak::AdminValues values;
    memotak::At(values, AdminField::From) = options.from;
    memotak::At(values, AdminField::To) = options.to;
    memotak::At(values, AdminField::Text) = text;
    // A sub-command has its name in a positional argument, an option in its own value; for the
    // plain row selected[row] is empty, as no option was bound to it.
    memotak::At(values, AdminField::Name) = IsSubcommand(command) ? options.name : options.selected[row];
    memotak::At(values, AdminField::Days) = days;
    memotak::At(values, AdminField::File) = file;
    memotak::At(values, AdminField::Members) = changes;
    return memotak::BuildAdminRequest(command, values);
}

// An admin command: its word stands for one or more rows of the admin
// table; the options given, or its sub-command, pick the request.
int Admin(const std::string& word, int argc, char** argv)
{
    // main calls this only for a word it found in the table, so rows is not empty. The pointers
    // need the table to stay in place until the command is done.
    std::vector<const memotak::AdminCommand*> rows;
    for (const memotak::AdminCommand& command : memotak::AdminCommands()) {
        if (command.command == word) rows.push_back(&command);
    }
    CLI::App app{"A Memotak admin command: see memotak-server --help.", "memotak-server " + word};
    AdminOptions options;
    app.add_option("--socket", options.socket, "the server's admin socket")->capture_default_str();
    // A word's rows must be all sub-commands or none. In a mixed word the other branch would add
    // no sub-command, and ChosenRequest would ask the parser for one it does not know.
    if (std::all_of(rows.begin(), rows.end(), [](const auto* row) { return IsSubcommand(*row); })) {
        app.require_subcommand(1, 1);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            CLI::App* sub = app.add_subcommand(std::string(rows[i]->selector), std::string(rows[i]->summary));
            // The command's own options (--socket) may also stand after the sub-command.
            sub->fallthrough();
            AddAdminOptions(*sub, {rows[i]}, options);
        }
        // Each call above left selected with one element; this gives it one per row again. No
        // option refers to its elements here, as sub-command rows are skipped when those are
        // bound.
        options.selected.assign(rows.size(), {});
    } else {
        AddAdminOptions(app, rows, options);
    }
    // Parse's code is meant for serve; here bad usage shares the code for a server that cannot be
    // reached, as the usage text says.
    if (const auto done = Parse(app, argc, argv)) return *done == 0 ? 0 : memotak::adminUnreachable;
    std::size_t row = 0;
    const memotak::AdminCommand* chosen = ChosenRequest(app, rows, row);
    if (chosen == nullptr) return memotak::adminUnreachable;
    // How long to wait comes from the table row, since requests differ: by the usage text, backup
    // waits until the copy is done.
    return memotak::RunAdminCommand(options.socket, AdminRequestFrom(*chosen, options, row), chosen->patience);
}

}  // namespace

// Picks the handler from the first argument and returns its result as the exit code. argv is
// passed on whole, as Parse skips the first two words itself. serve and tls-init come before the
// admin table, so a row with either word would not be reached.
int main(int argc, char** argv)
{
    const std::string command = argc >= 2 ? argv[1] : "";
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(Overview().c_str(), stdout);
        return 0;
    }
    if (command == "serve") return Serve(argc, argv);
    if (command == "tls-init") return TlsInit(argc, argv);
    for (const memotak::AdminCommand& admin : memotak::AdminCommands()) {
        if (command == admin.command) return Admin(command, argc, argv);
    }
    std::fprintf(stderr, "memotak-server: %s\n%s",
                 command.empty() ? "no command" : ("unknown command '" + command + "'").c_str(), Overview().c_str());
    return memotak::adminUnreachable;
}

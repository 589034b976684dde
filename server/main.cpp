// memotak-server: the message server and its one-shot admin commands.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AdminClient.h"
#include "MessageServer.h"

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  memotak-server serve [--listen ADDR] [--port N] [--port-file FILE] [--user NAME]...\n"
    "                       [--log FILE] [--admin]\n"
    "  memotak-server send  [--host H] --port N [--from NAME] --to USER [--escapes] [--] TEXT...\n"
    "  memotak-server error [--host H] --port N --to USER [--escapes] [--] TEXT...\n"
    "  memotak-server kick  [--host H] --port N --to USER\n"
    "\n"
    "serve listens on 127.0.0.1 unless --listen is given; --port 0 takes any free port.\n"
    "send, error and kick need a server started with --admin. They exit with 0 when the\n"
    "server has done it, 1 when it answered with an error (printed to stderr), 2 when it\n"
    "cannot be reached or does not answer within 5 s. TEXT words are joined by spaces;\n"
    "with --escapes, \\n is a line break (CR LF), \\r, \\t, \\\\ and \\xHH are bytes.\n";

constexpr auto kAdminTimeout = std::chrono::seconds(5);

int UsageError(const std::string& message)
{
    std::fprintf(stderr, "memotak-server: %s\n%s", message.c_str(), kUsage);
    return memotak::kAdminUnreachable;
}

std::optional<std::uint16_t> ParsePort(std::string_view text)
{
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Options are "--name VALUE" or "--name=VALUE" and may stand anywhere; a
// lone "--" makes every later argument a word of TEXT.
class Arguments {
public:
    Arguments(int argc, char** argv) : args_(argv + 2, argv + argc) {}

    struct Option {
        std::string name;
        std::optional<std::string> inlineValue;
    };

    // Returns false at the end. Sets `option` for an option, `word` else.
    bool Next(std::optional<Option>& option, std::string& word)
    {
        option.reset();
        if (next_ >= args_.size()) return false;
        std::string arg = args_[next_++];
        if (!wordsOnly_ && arg == "--") {
            wordsOnly_ = true;
            return Next(option, word);
        }
        if (!wordsOnly_ && arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            const std::size_t equals = arg.find('=');
            Option parsed{arg.substr(0, equals), std::nullopt};
            if (equals != std::string::npos) parsed.inlineValue = arg.substr(equals + 1);
            option = std::move(parsed);
        } else {
            word = std::move(arg);
        }
        return true;
    }

    std::optional<std::string> Value(const Option& option)
    {
        if (option.inlineValue) return option.inlineValue;
        if (next_ >= args_.size()) return std::nullopt;
        return args_[next_++];
    }

private:
    std::vector<std::string> args_;
    std::size_t next_ = 0;
    bool wordsOnly_ = false;
};

int Serve(Arguments& arguments)
{
    memotak::ServerOptions options;
    std::optional<Arguments::Option> option;
    std::string word;
    while (arguments.Next(option, word)) {
        if (!option) return UsageError("serve takes no argument '" + word + "'");
        const std::string& name = option->name;
        if (name == "--admin") {
            if (option->inlineValue) return UsageError("--admin takes no value");
            options.admin = true;
            continue;
        }
        const std::optional<std::string> value = arguments.Value(*option);
        if (!value) return UsageError(name + " needs a value");
        if (name == "--listen") {
            options.listenAddress = *value;
        } else if (name == "--port") {
            const auto port = ParsePort(*value);
            if (!port) return UsageError("bad port '" + *value + "'");
            options.port = *port;
        } else if (name == "--port-file") {
            options.portFile = *value;
        } else if (name == "--user") {
            options.users.push_back(*value);
        } else if (name == "--log") {
            options.logFile = *value;
        } else {
            return UsageError("unknown option " + name);
        }
    }
    memotak::MessageServer server(std::move(options));
    return server.Run();
}

int Admin(std::string_view command, Arguments& arguments)
{
    std::string host = "127.0.0.1";
    std::optional<std::uint16_t> port;
    std::string from = "Memotak";
    std::optional<std::string> to;
    bool escapes = false;
    std::string text;
    bool hasText = false;

    std::optional<Arguments::Option> option;
    std::string word;
    while (arguments.Next(option, word)) {
        if (!option) {
            if (hasText) text.push_back(' ');
            text.append(word);
            hasText = true;
            continue;
        }
        const std::string& name = option->name;
        if (name == "--escapes" && command != "kick") {
            if (option->inlineValue) return UsageError("--escapes takes no value");
            escapes = true;
            continue;
        }
        const std::optional<std::string> value = arguments.Value(*option);
        if (!value) return UsageError(name + " needs a value");
        if (name == "--host") {
            host = *value;
        } else if (name == "--port") {
            port = ParsePort(*value);
            if (!port || *port == 0) return UsageError("bad port '" + *value + "'");
        } else if (name == "--to") {
            to = *value;
        } else if (name == "--from" && command == "send") {
            from = *value;
        } else {
            return UsageError("unknown option " + name + " for " + std::string(command));
        }
    }
    if (!port) return UsageError(std::string(command) + " needs --port");
    if (!to) return UsageError(std::string(command) + " needs --to");
    if (command == "kick" && hasText) return UsageError("kick takes no text");
    if (escapes) text = memotak::DecodeEscapes(text);

    std::string frame;
    if (command == "send") {
        frame = memotak::BuildAdminSend(from, *to, text);
    } else if (command == "error") {
        frame = memotak::BuildAdminError(*to, text);
    } else {
        frame = memotak::BuildAdminKick(*to);
    }
    return memotak::RunAdminCommand(host, *port, frame, kAdminTimeout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return UsageError("no command");
    const std::string_view command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    Arguments arguments(argc, argv);
    if (command == "serve") return Serve(arguments);
    if (command == "send" || command == "error" || command == "kick") return Admin(command, arguments);
    return UsageError("unknown command '" + std::string(command) + "'");
}

// The one-shot admin commands: connect to a running server's admin socket,
// hand it one request, wait for its answer and turn that answer into an
// exit code that a script can test.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace memotak {

enum AdminExit : int {
    adminDone = 0,         // the server answered OK (its body goes to stdout)
    adminRefused = 1,      // the server answered with an error (to stderr)
    adminUnreachable = 2,  // no connection, no answer in time, or bad usage
};

// Reasons for failure go to stderr. The timeout covers everything from the
// connection attempt on.
int RunAdminCommand(const std::string& socketPath, std::string_view request, std::chrono::milliseconds timeout);

}  // namespace memotak

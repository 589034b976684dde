// The one-shot admin commands: connect to a running server, hand it one admin
// frame, wait for its answer and turn that answer into an exit code that a
// script can test.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace memotak {

enum AdminExit : int {
    kAdminDone = 0,         // the server answered OK
    kAdminRefused = 1,      // the server answered with an error frame
    kAdminUnreachable = 2,  // no connection, no answer in time, or bad usage
};

// Frames of the admin requests. ETX bytes inside a field are sent as '?',
// which keeps the frame whole.
std::string BuildAdminSend(std::string_view from, std::string_view to, std::string_view text);
std::string BuildAdminError(std::string_view to, std::string_view text);
std::string BuildAdminKick(std::string_view to);

// Turns the escapes a shell cannot easily type into bytes: \n a line break as
// the client writes it (CR LF), \r, \t, \\ and \xHH. Anything else after a
// backslash is kept as typed.
std::string DecodeEscapes(std::string_view text);

// Sends `frame` and waits for the server's verdict; reasons for failure go to
// stderr. The timeout covers everything from the connection attempt on.
int RunAdminCommand(const std::string& host, std::uint16_t port, std::string_view frame,
                    std::chrono::milliseconds timeout);

}  // namespace memotak

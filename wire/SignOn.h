// Sign-on: the exchange a client makes before its CONNECT, over an
// encrypted connection, so that the server knows whose name the session
// may carry.
//
//   client  SIGNON HELLO <mechanisms it can do, blank-separated>
//   server  SIGNON USE <mechanism: none | kerberos | first-use>
//   client  SIGNON KERBEROS <token>            (the Kerberos mechanism)
//   server  SIGNON MORE <token>                (the mechanism needs another round)
//   client  SIGNON FIRST-USE <name> <secret>   (the first-use mechanism; no secret the first time)
//   server  SIGNON DONE <name> <data>          (the proven name; the next secret for first-use)
//
// A refusal is an ERROR frame, after which the server closes. Every frame is
// STX "SIGNON" LF step LF first LF second ETX; tokens and secrets are
// Base64, so no field holds an LF or an ETX.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wire {

enum class SignOnStep { Hello, Use, Kerberos, More, FirstUse, Done };

inline constexpr std::string_view signOnNone = "none";
inline constexpr std::string_view signOnKerberos = "kerberos";
inline constexpr std::string_view signOnFirstUse = "first-use";

// Builds one SIGNON frame, STX through ETX. A line break or an ETX inside a
// field would move the fields apart at the reader, so each is sent as '?'.
std::string BuildSignOnFrame(SignOnStep step, std::string_view first = {}, std::string_view second = {});

struct SignOnFrame {
    SignOnStep step = SignOnStep::Hello;
    std::string_view first;   // HELLO, USE: mechanisms; KERBEROS, MORE: token; FIRST-USE, DONE: name
    std::string_view second;  // FIRST-USE: secret; DONE: data
};

// A SIGNON frame (the bytes before the ETX, as the splitters hand them on),
// or nothing when the frame is not one or names no step this side knows.
std::optional<SignOnFrame> ParseSignOnFrame(std::string_view frame);

// True when a blank-separated list of mechanisms names `mechanism`.
bool NamesMechanism(std::string_view list, std::string_view mechanism);

}  // namespace wire

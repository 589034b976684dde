/*
 * Drives windows and sockets from a test on a single thread, with PumpUntil at the centre: it
 * alternates between dispatching queued messages and asking a condition. Host commands, socket
 * reads and Accept all wait through it, so windows and sockets of the thread keep working
 * meanwhile. Modal loops are reached differently, by a thread timer whose static callback finds
 * its watcher in a shared map keyed by timer id. On the socket side a listener hands out peers
 * that own their non-blocking socket and keep surplus bytes for the next read.
 */
#include "WinTestSupport.h"

#include <ws2tcpip.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>

#include "OleDateTime.h"
#include "ServerSocket.h"
#include "Dialog.h"
#include "Wnd.h"

std::ostream& operator<<(std::ostream& out, POINT p)
{
    return out << '(' << p.x << ", " << p.y << ')';
}

void PrintTo(const COleDateTime& time, std::ostream* out)
{
    // The getters below are read only for a valid time.
    if (time.GetStatus() != COleDateTime::valid) {
        *out << "invalid";
        return;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", time.GetYear(), time.GetMonth(), time.GetDay(),
                  time.GetHour(), time.GetMinute(), time.GetSecond());
    *out << text;
}

// The queue is emptied first, then the condition is asked, and only then the clock is checked. So
// even a timeout of 0 dispatches what is waiting and asks once, and a condition that comes true in
// the last round still counts.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    for (;;) {
        MSG message;
        while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) AfxDispatchMessage(message);
        if (done()) return true;
        const ULONGLONG now = ::GetTickCount64();
        // The wait below ends early when a message arrives and lasts 10 ms at most, because
        // conditions such as a socket becoming readable put no message in the queue and have to be
        // polled.
        if (now >= deadline) return false;
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 10)),
                                    QS_ALLINPUT);
    }
}

void PumpFor(int milliseconds)
{
    PumpUntil([] { return false; }, milliseconds);
}

void PumpPending()
{
    PumpUntil([] { return true; }, 0);
}

namespace {

// Wine runs a host program named by its path on the Z: drive.
std::string HostPath(const std::string& path)
{
    std::string windowsPath = "Z:" + path;
    for (char& c : windowsPath) {
        if (c == ' ') break;
        if (c == '/') c = '\\';
    }
    return windowsPath;
}

}  // namespace

bool HostProgramExists(const std::string& path)
{
    return ::GetFileAttributesA(HostPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string TextOf(HWND window)
{
    return GetWindowTextOf(window).Str();
}

POINT CursorPos()
{
    POINT cursor{};
    ::GetCursorPos(&cursor);
    return cursor;
}

// False means either that the program could not be started or that the time ran out. Closing the
// two handles does not end the program, which may still be running on return.
bool RunHostCommand(const std::string& commandLine, const std::function<bool()>& done, int timeoutMs)
{
    std::string command = HostPath(commandLine);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process)) {
        return false;
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    // Windows of this thread go on getting their messages meanwhile: what the
    // program does (moving the pointer, pressing a button) reaches them as it
    // happens, not afterwards.
    return PumpUntil(done, timeoutMs);
}

namespace {

struct Watch {
    std::string windowClass;
    std::function<void(HWND)> onWindow;
    std::set<HWND> seen;
};
// A map keeps references to its elements valid while others are added, so a handler may create
// another watcher while Tick still holds its own entry.
std::map<UINT_PTR, Watch>& Watches()
{
    static std::map<UINT_PTR, Watch> watches;
    return watches;
}

std::string ClassOf(HWND window)
{
    // Zeroed, so that a failed call yields an empty name, which matches no real class.
    char name[64] = {};
    ::GetClassNameA(window, name, sizeof name);
    return name;
}

BOOL CALLBACK CollectWindow(HWND window, LPARAM list)
{
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    return TRUE;
}

}  // namespace

// With no window, SetTimer picks a fresh id and Tick runs from whichever loop of this thread
// dispatches the timer message, a modal one included. Tick cannot run before the entry is stored,
// since nothing is dispatched in between.
ModalWatcher::ModalWatcher(const char* windowClass, std::function<void(HWND)> onWindow)
    : timer_(::SetTimer(nullptr, 0, 20, &ModalWatcher::Tick))
{
    Watches()[timer_] = Watch{windowClass, std::move(onWindow), {}};
}

ModalWatcher::~ModalWatcher()
{
    ::KillTimer(nullptr, timer_);
    Watches().erase(timer_);
}

void CALLBACK ModalWatcher::Tick(HWND, UINT, UINT_PTR timer, DWORD)
{
    const auto found = Watches().find(timer);
    // A timer message queued before KillTimer can still arrive after the watcher is gone.
    if (found == Watches().end()) return;
    Watch& watch = found->second;
    // The windows are collected first, so that a handler may open or close windows without
    // disturbing the enumeration.
    std::vector<HWND> fresh;
    ::EnumThreadWindows(::GetCurrentThreadId(), &CollectWindow, reinterpret_cast<LPARAM>(&fresh));
    for (HWND window : fresh) {
        // A hidden window is skipped without being marked as seen, so it is looked at again on the
        // next tick.
        if (!::IsWindowVisible(window) || ClassOf(window) != watch.windowClass) continue;
        // Marked before the call: if the handler pumps messages, a nested tick does not hand over
        // the same window again.
        if (!watch.seen.insert(window).second) continue;
        watch.onWindow(window);
    }
}

MessageBoxAnswerer::MessageBoxAnswerer()
    : watcher_("#32770", [this](HWND box) {
          // Other dialogs share this window class and are left alone. For a message box the texts
          // are read before OK is posted; posting lets this callback return before the box closes.
          if (!IsMessageBox(box)) return;
          captions.push_back(TextOf(box));
          texts.push_back(TextOf(::GetDlgItem(box, 0xFFFF)));
          ::PostMessageA(box, WM_COMMAND, IDOK, 0);
      })
{
}

LoopbackPeer::LoopbackPeer(LoopbackPeer&& other) noexcept
    : socket_(std::exchange(other.socket_, INVALID_SOCKET)),
      clientClosed_(other.clientClosed_),
      pending_(std::move(other.pending_))
{
}

LoopbackPeer& LoopbackPeer::operator=(LoopbackPeer&& other) noexcept
{
    if (this != &other) {
        Close();
        socket_ = std::exchange(other.socket_, INVALID_SOCKET);
        clientClosed_ = other.clientClosed_;
        pending_ = std::move(other.pending_);
    }
    return *this;
}

LoopbackPeer::~LoopbackPeer()
{
    Close();
}

void LoopbackPeer::Close()
{
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    // Makes a second Close, such as the destructor's, do nothing.
    socket_ = INVALID_SOCKET;
}

void LoopbackPeer::Send(const std::string& bytes)
{
    ::send(socket_, bytes.data(), static_cast<int>(bytes.size()), 0);
}

std::string LoopbackPeer::ReceiveUntil(const std::function<bool(const std::string&)>& enough, int timeoutMs)
{
    std::string received = std::exchange(pending_, {});
    PumpUntil(
        [&] {
            char buffer[8192];
            for (;;) {
                // The socket is non-blocking, so recv fails once nothing more is waiting. That
                // ends this round only; a result of 0 means the client closed its side, which ends
                // the whole wait.
                const int n = ::recv(socket_, buffer, sizeof buffer, 0);
                if (n > 0) {
                    received.append(buffer, static_cast<size_t>(n));
                    continue;
                }
                if (n == 0) clientClosed_ = true;
                break;
            }
            return enough(received) || clientClosed_;
        },
        timeoutMs);
    return received;
}

std::string LoopbackPeer::ReceiveAtLeast(size_t count, int timeoutMs)
{
    return ReceiveUntil([count](const std::string& received) { return received.size() >= count; }, timeoutMs);
}

std::string LoopbackPeer::ReceiveFrame(int timeoutMs)
{
    constexpr char etx = 0x03;
    std::string received = ReceiveUntil(
        [](const std::string& bytes) { return bytes.find(etx) != std::string::npos; }, timeoutMs);
    const size_t end = received.find(etx);
    // Without an ETX the partial bytes go to the caller and are not kept for the next receive.
    if (end == std::string::npos) return received;
    // For "AB", ETX, "CD" the end is 2: "CD" is kept and the three bytes up to the ETX are
    // returned.
    pending_ = received.substr(end + 1);
    received.resize(end + 1);
    return received;
}

std::string LoopbackPeer::ReceiveFor(int milliseconds)
{
    // The largest size_t is a count that is never reached, so only the time or the client's
    // closing ends the wait.
    return ReceiveAtLeast(static_cast<size_t>(-1), milliseconds);
}

bool LoopbackPeer::ClosedByClient(int timeoutMs)
{
    // Reads on to find the close; bytes that arrive on the way, and those left in pending_, are
    // discarded.
    ReceiveAtLeast(static_cast<size_t>(-1), timeoutMs);
    return clientClosed_;
}

void LoopbackServer::ConnectAndGreet(CServerSocket& connection)
{
    connection.TryConnect("127.0.0.1", listener.Port());
    peer = listener.Accept();
    // A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
    // failure.
    ASSERT_TRUE(peer.has_value()) << "the connection attempt did not arrive";
    ASSERT_TRUE(PumpUntil([&] { return connection.connected == 1 && connection.Greeted(); }));
    greeting = peer->ReceiveFrame();
    ASSERT_FALSE(greeting.empty()) << "no greeting";
}

LoopbackListener::LoopbackListener(const char* address, unsigned short port) : socket_(INVALID_SOCKET)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address, std::to_string(port).c_str(), &hints, &found) != 0) return;
    socket_ = ::socket(found->ai_family, SOCK_STREAM, 0);
    const bool listening = socket_ != INVALID_SOCKET &&
                           ::bind(socket_, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0 &&
                           ::listen(socket_, 4) == 0;
    ::freeaddrinfo(found);
    // port_ stays 0 on each failure path, which is what Listening() reports; a socket already made
    // is left to the destructor.
    if (!listening) return;
    sockaddr_storage bound{};
    int length = sizeof bound;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &length);
    // Asks the socket for its port because with port 0 the system chose one.
    port_ = ::ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                                : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
    u_long nonBlocking = 1;
    ::ioctlsocket(socket_, FIONBIO, &nonBlocking);
}

LoopbackListener::~LoopbackListener()
{
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
}

std::optional<LoopbackPeer> LoopbackListener::Accept(int timeoutMs)
{
    SOCKET accepted = INVALID_SOCKET;
    PumpUntil(
        [&] {
            accepted = ::accept(socket_, nullptr, nullptr);
            return accepted != INVALID_SOCKET;
        },
        timeoutMs);
    if (accepted == INVALID_SOCKET) return std::nullopt;
    // ReceiveUntil relies on this: a blocking recv would stop the message pump.
    u_long nonBlocking = 1;
    ::ioctlsocket(accepted, FIONBIO, &nonBlocking);
    return LoopbackPeer(accepted);
}

std::optional<LoopbackPeer> LoopbackListener::AcceptWithoutPumping(int timeoutMs)
{
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    SOCKET accepted = INVALID_SOCKET;
    // Tries before looking at the clock, so a timeout of 0 still makes one attempt. The system
    // completes the connection by itself, without this thread dispatching anything.
    while ((accepted = ::accept(socket_, nullptr, nullptr)) == INVALID_SOCKET && ::GetTickCount64() < deadline) {
        ::Sleep(5);
    }
    if (accepted == INVALID_SOCKET) return std::nullopt;
    u_long nonBlocking = 1;
    ::ioctlsocket(accepted, FIONBIO, &nonBlocking);
    return LoopbackPeer(accepted);
}

// Helpers for tests of windows and sockets: pumping the message queue as
// the program's loops do, answering modal boxes and menus from inside their
// own loops, and a loopback peer that plays the server.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WinApp.h"

// POINT lives in the global namespace, where the assertions look for these.
inline bool operator==(POINT a, POINT b)
{
    return a.x == b.x && a.y == b.y;
}
std::ostream& operator<<(std::ostream& out, POINT p);

class COleDateTime;
// Shows a date and time in assertion messages as "YYYY-MM-DD hh:mm:ss"
// (or "invalid"); GoogleTest finds it next to the class.
void PrintTo(const COleDateTime& time, std::ostream* out);

// Dispatches messages (through the objects' PreTranslateMessage, as the
// program's loops do) until `done` holds or `timeoutMs` has passed.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);
void PumpFor(int milliseconds);
// Dispatches what waits in the queue now, and returns once it is empty.
void PumpPending();

// Starts a program of the machine Wine runs on (e.g. "/usr/bin/xdotool
// mousemove 11 12") and pumps messages until `done` holds or `timeoutMs` has
// passed; true when `done` held. Under Wine the host program's process
// handle cannot be waited on, so callers say what they wait for: the cursor
// at its target, a window moved, a notification received.
bool RunHostCommand(const std::string& commandLine, const std::function<bool()>& done, int timeoutMs = 5000);

// True when the host program at `path` (e.g. "/usr/bin/xdotool") exists, so
// that RunHostCommand can start it: not on Windows itself.
bool HostProgramExists(const std::string& path);

// The whole text of a window or control.
std::string TextOf(HWND window);

// The cursor's position on the screen right now.
POINT CursorPos();

// While it lives, looks every 20 ms for a new window of this thread of the
// given class ("#32770" message boxes, "#32768" menus) and hands it to
// `onWindow`, which runs inside the modal loop that shows the window.
class ModalWatcher {
public:
    ModalWatcher(const char* windowClass, std::function<void(HWND)> onWindow);
    ~ModalWatcher();
    ModalWatcher(const ModalWatcher&) = delete;
    ModalWatcher& operator=(const ModalWatcher&) = delete;

private:
    static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD);
    UINT_PTR timer_;
};

// Answers every message box with OK and records its text.
class MessageBoxAnswerer {
public:
    MessageBoxAnswerer();
    std::vector<std::string> texts;
    std::vector<std::string> captions;

private:
    ModalWatcher watcher_;
};

// The application object of a test: it records the message boxes that
// AfxMessageBox asks it for and answers them without showing any.
class RecordingApp : public CWinApp {
public:
    struct Box {
        std::string text;
        UINT type;
    };
    std::vector<Box> boxes;
    int answer = IDOK;
    // Shows the boxes for real (someone must answer them), counting how
    // many are open at once.
    bool show = false;
    int open = 0;
    int mostOpen = 0;

    int DoMessageBox(const char* text, UINT type, HWND owner) override
    {
        boxes.push_back({text, type});
        if (!show) return answer;
        mostOpen = std::max(mostOpen, ++open);
        const int result = ShowMessageBox(text, type, owner);
        --open;
        return result;
    }
};

// One accepted connection, seen from the server's side.
class LoopbackPeer {
public:
    explicit LoopbackPeer(SOCKET socket) : socket_(socket) {}
    LoopbackPeer(LoopbackPeer&& other) noexcept;
    LoopbackPeer& operator=(LoopbackPeer&& other) noexcept;
    ~LoopbackPeer();

    void Send(const std::string& bytes);
    // Everything that arrives within `milliseconds`, pumping meanwhile.
    std::string ReceiveFor(int milliseconds);
    // Waits (pumping) until `count` bytes have arrived or the time is up.
    std::string ReceiveAtLeast(size_t count, int timeoutMs = 3000);
    // Waits (pumping) for the next whole frame and returns it, its ETX
    // included; what came after it stays for the next receive. What did
    // arrive when the time is up without an ETX.
    std::string ReceiveFrame(int timeoutMs = 3000);
    // True once the client has closed its side.
    bool ClosedByClient(int timeoutMs = 3000);
    void Close();

private:
    // Pumps and reads until `enough` holds for what has arrived, the client
    // closes or the time is up.
    std::string ReceiveUntil(const std::function<bool(const std::string&)>& enough, int timeoutMs);

    SOCKET socket_;
    bool clientClosed_ = false;
    std::string pending_;  // read already, not yet handed out
};

// A listening socket on a loopback address (127.0.0.1 unless told; any of
// 127.0.0.0/8, or ::1) at `port`, or a free port when it is 0.
class LoopbackListener {
public:
    explicit LoopbackListener(const char* address = "127.0.0.1", unsigned short port = 0);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    // False when the address or port could not be taken.
    bool Listening() const { return port_ != 0; }
    unsigned short Port() const { return port_; }
    // Waits (pumping) for the client to connect.
    std::optional<LoopbackPeer> Accept(int timeoutMs = 3000);
    // The same without pumping, so that the client's own events about the
    // connection wait unhandled in its queue.
    std::optional<LoopbackPeer> AcceptWithoutPumping(int timeoutMs = 3000);

private:
    SOCKET socket_;
    unsigned short port_ = 0;
};

class CServerSocket;

// A loopback peer that plays the server, for a test fixture to derive from:
// ConnectAndGreet lets a connection (made already) connect to it and waits
// for the connection's greeting.
class LoopbackServer {
protected:
    // The attempt, the accepted peer, then the CONNECT frame, which
    // `greeting` holds afterwards. Fails the test when any of them does not
    // come.
    void ConnectAndGreet(CServerSocket& connection);

    LoopbackListener listener;
    std::optional<LoopbackPeer> peer;
    std::string greeting;
};

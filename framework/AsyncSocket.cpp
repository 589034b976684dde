/*
 * Turns Winsock notifications into virtual calls on CAsyncSocket objects. Create ties a socket to
 * one hidden window and registers it there; the window's procedure finds the object by socket
 * handle, and HandleEvent picks the handler. A host name takes a detour: Connect starts a lookup,
 * the window receives the answer, and HandleLookup then connects. All of this depends on a running
 * message loop in the thread that made the window. Close ends the registration.
 */
#include "AsyncSocket.h"

#include <cstring>
#include <memory>
#include <unordered_map>

#include "Wnd.h"

namespace {

constexpr UINT WM_SOCKET_NOTIFY = WM_APP + 0x100;
constexpr UINT WM_SOCKET_LOOKUP = WM_APP + 0x101;

// The hidden window that receives the sockets' events and hands each to
// the socket it names.
class CSocketWnd : public CWnd {
public:
    static CSocketWnd& Instance()
    {
        static CSocketWnd window;
        if (window.GetSafeHwnd() == nullptr) {
            window.CreateEx(0, AfxRegisterWndClass(0), "", WS_POPUP, 0, 0, 0, 0, HWND_MESSAGE, nullptr);
        }
        return window;
    }

    void Register(SOCKET socket, CAsyncSocket* object) { sockets_[socket] = object; }

    void Unregister(SOCKET socket)
    {
        const auto found = sockets_.find(socket);
        if (found == sockets_.end()) return;
        // A lookup under way for the socket finishes for nobody.
        for (auto& [handle, lookup] : lookups_) {
            // Close followed by Create reuses the same object, so an old answer still pointing at
            // it would connect the new socket to the old host.
            if (lookup.requester == found->second) lookup.requester = nullptr;
        }
        sockets_.erase(found);
        DropQueuedEvents(socket);
    }

    // Looks `host` up in the background for `requester`; false when the
    // lookup cannot be started.
    bool StartLookup(CAsyncSocket* requester, const char* host, u_short port)
    {
        auto buffer = std::make_unique<char[]>(MAXGETHOSTSTRUCT);
        const HANDLE handle = ::WSAAsyncGetHostByName(GetSafeHwnd(), WM_SOCKET_LOOKUP, host, buffer.get(), MAXGETHOSTSTRUCT);
        if (handle == nullptr) return false;
        // The answer comes as a window message, so it cannot be handled before this entry is
        // stored. Moving the unique_ptr leaves the buffer at the address the resolver was given.
        lookups_[handle] = Lookup{requester, port, std::move(buffer)};
        return true;
    }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (message == WM_SOCKET_LOOKUP) {
            FinishLookup(reinterpret_cast<HANDLE>(wParam), WSAGETASYNCERROR(lParam));
            return 0;
        }
        if (message != WM_SOCKET_NOTIFY) return CWnd::WindowProc(message, wParam, lParam);
        const auto found = sockets_.find(static_cast<SOCKET>(wParam));
        if (found != sockets_.end()) found->second->HandleEvent(WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam));
        return 0;
    }

private:
    // A closed socket's handle can be handed out again at once, so events
    // that were queued for the old socket must not reach the new one.
    void DropQueuedEvents(SOCKET socket)
    {
        // The queue can be filtered by message but not by socket, so notifications are taken out
        // one by one and those of other sockets posted back in their order. With A, B, A queued,
        // closing A leaves B.
        MSG queued[64];
        int kept = 0;
        MSG message;
        while (kept < 64 && ::PeekMessageA(&message, GetSafeHwnd(), WM_SOCKET_NOTIFY, WM_SOCKET_NOTIFY, PM_REMOVE)) {
            if (static_cast<SOCKET>(message.wParam) != socket) queued[kept++] = message;
        }
        for (int i = 0; i < kept; ++i) ::PostMessageA(GetSafeHwnd(), WM_SOCKET_NOTIFY, queued[i].wParam, queued[i].lParam);
    }

    // The resolver writes into the buffer until it posts its answer, so the
    // buffer lives until then, also for a socket closed meanwhile.
    struct Lookup {
        CAsyncSocket* requester;
        u_short port;
        std::unique_ptr<char[]> buffer;
    };

    void FinishLookup(HANDLE handle, int error)
    {
        const auto found = lookups_.find(handle);
        if (found == lookups_.end()) return;
        // Taken out of the map before the requester is called: its handler may call Connect or
        // Close, which add to or walk through lookups_. The local object also keeps the buffer
        // alive while the address is read.
        Lookup lookup = std::move(found->second);
        lookups_.erase(found);
        if (lookup.requester == nullptr) return;
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = ::htons(lookup.port);
        const auto* host = reinterpret_cast<const hostent*>(lookup.buffer.get());
        // A successful answer can still hold no address; that counts as host not found. Otherwise
        // the first address is used.
        if (error == 0 && (host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr)) error = WSAHOST_NOT_FOUND;
        if (error == 0) std::memcpy(&remote.sin_addr, host->h_addr_list[0], sizeof remote.sin_addr);
        lookup.requester->HandleLookup(error, remote);
    }

    std::unordered_map<SOCKET, CAsyncSocket*> sockets_;
    std::unordered_map<HANDLE, Lookup> lookups_;
};

}  // namespace

BOOL AfxSocketInit()
{
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

CAsyncSocket::~CAsyncSocket()
{
    Close();
}

BOOL CAsyncSocket::Create(UINT localPort, int type, long eventMask, const char* localAddress)
{
    const SOCKET created = ::socket(AF_INET, type, 0);
    if (created == INVALID_SOCKET) return FALSE;
    CSocketWnd& notifier = CSocketWnd::Instance();
    // Besides choosing the events, this makes the socket non-blocking, so a later connect returns
    // before its outcome is known.
    if (::WSAAsyncSelect(created, notifier.GetSafeHwnd(), WM_SOCKET_NOTIFY, eventMask) == SOCKET_ERROR) {
        // closesocket may change the last error, so the code that explains the failure is put back
        // for the caller.
        const int error = ::WSAGetLastError();
        ::closesocket(created);
        ::WSASetLastError(error);
        return FALSE;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = ::htons(static_cast<u_short>(localPort));
    local.sin_addr.s_addr = localAddress ? ::inet_addr(localAddress) : INADDR_ANY;
    if (::bind(created, reinterpret_cast<const sockaddr*>(&local), sizeof local) == SOCKET_ERROR) {
        const int error = ::WSAGetLastError();
        ::closesocket(created);
        ::WSASetLastError(error);
        return FALSE;
    }
    // Set only once everything has succeeded, so a failed Create leaves the object's state as it
    // was.
    socket_ = created;
    notifier.Register(created, this);
    return TRUE;
}

BOOL CAsyncSocket::Connect(const char* host, UINT port)
{
    if (socket_ == INVALID_SOCKET) {
        ::WSASetLastError(WSAENOTSOCK);
        return FALSE;
    }
    if (lookupPending_) {
        ::WSASetLastError(WSAEALREADY);
        return FALSE;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = ::htons(static_cast<u_short>(port));
    remote.sin_addr.s_addr = ::inet_addr(host);
    // inet_addr gives INADDR_NONE for text that is not a dotted address, and that sends a name on
    // to the lookup.
    if (remote.sin_addr.s_addr != INADDR_NONE) {
        return ::connect(socket_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != SOCKET_ERROR;
    }
    if (!CSocketWnd::Instance().StartLookup(this, host, static_cast<u_short>(port))) return FALSE;
    // FALSE with WSAEWOULDBLOCK is also what a connect under way reports, so the caller can treat
    // both cases alike.
    lookupPending_ = true;
    ::WSASetLastError(WSAEWOULDBLOCK);
    return FALSE;
}

void CAsyncSocket::HandleLookup(int error, const sockaddr_in& remote)
{
    // Cleared first, because OnConnect may call Connect again, which would otherwise fail with
    // WSAEALREADY.
    lookupPending_ = false;
    if (error == 0 &&
        ::connect(socket_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == SOCKET_ERROR) {
        error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK) return;  // under way: FD_CONNECT reports the outcome
    }
    if (error != 0) OnConnect(error);
}

int CAsyncSocket::Send(const void* data, int length, int flags)
{
    return ::send(socket_, static_cast<const char*>(data), length, flags);
}

int CAsyncSocket::Receive(void* buffer, int length, int flags)
{
    return ::recv(socket_, static_cast<char*>(buffer), length, flags);
}

void CAsyncSocket::Close()
{
    if (socket_ == INVALID_SOCKET) return;
    const SOCKET closing = socket_;
    socket_ = INVALID_SOCKET;
    lookupPending_ = false;
    CSocketWnd& notifier = CSocketWnd::Instance();
    ::WSAAsyncSelect(closing, notifier.GetSafeHwnd(), 0, 0);
    ::closesocket(closing);
    // Comes after notifications are switched off, so that no new one is queued behind the removal
    // of the old ones.
    notifier.Unregister(closing);
}

void CAsyncSocket::HandleEvent(WORD event, int error)
{
    switch (event) {
    case FD_READ: OnReceive(error); break;
    case FD_WRITE: OnSend(error); break;
    case FD_OOB: OnOutOfBandData(error); break;
    case FD_ACCEPT: OnAccept(error); break;
    case FD_CONNECT: OnConnect(error); break;
    case FD_CLOSE: OnClose(error); break;
    default: break;
    }
}

#include "AsyncSocket.h"

#include <unordered_map>

#include "Wnd.h"

namespace {

constexpr UINT WM_SOCKET_NOTIFY = WM_APP + 0x100;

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
        if (sockets_.erase(socket) != 0) DropQueuedEvents(socket);
    }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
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

    std::unordered_map<SOCKET, CAsyncSocket*> sockets_;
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
    if (!Socket(AF_INET, type, eventMask)) return FALSE;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = ::htons(static_cast<u_short>(localPort));
    local.sin_addr.s_addr = localAddress ? ::inet_addr(localAddress) : INADDR_ANY;
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == SOCKET_ERROR) {
        const int error = ::WSAGetLastError();
        Close();
        ::WSASetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL CAsyncSocket::Socket(int family, int type, long eventMask)
{
    const SOCKET created = ::socket(family, type, 0);
    if (created == INVALID_SOCKET) return FALSE;
    CSocketWnd& notifier = CSocketWnd::Instance();
    if (::WSAAsyncSelect(created, notifier.GetSafeHwnd(), WM_SOCKET_NOTIFY, eventMask) == SOCKET_ERROR) {
        const int error = ::WSAGetLastError();
        ::closesocket(created);
        ::WSASetLastError(error);
        return FALSE;
    }
    socket_ = created;
    family_ = family;
    notifier.Register(created, this);
    return TRUE;
}

BOOL CAsyncSocket::Connect(const sockaddr* remote, int length)
{
    if (socket_ == INVALID_SOCKET) {
        ::WSASetLastError(WSAENOTSOCK);
        return FALSE;
    }
    return ::connect(socket_, remote, length) != SOCKET_ERROR;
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
    CSocketWnd& notifier = CSocketWnd::Instance();
    ::WSAAsyncSelect(closing, notifier.GetSafeHwnd(), 0, 0);
    ::closesocket(closing);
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

// CAsyncSocket: a non-blocking Windows Sockets socket whose network events
// arrive as calls of its virtual handlers, on the user-interface thread,
// through the window messages of one hidden notification window.
#pragma once

#include <winsock2.h>
#include <windows.h>

// Starts Windows Sockets for the program; FALSE when that fails.
BOOL AfxSocketInit();

class CAsyncSocket {
public:
    CAsyncSocket() = default;
    virtual ~CAsyncSocket();
    CAsyncSocket(const CAsyncSocket&) = delete;
    CAsyncSocket& operator=(const CAsyncSocket&) = delete;

    // The socket, or INVALID_SOCKET while there is none.
    SOCKET GetSocketHandle() const { return socket_; }

    static constexpr long allEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

    // Makes an IPv4 socket, asks for the events in `eventMask` (FD_READ,
    // ...) and binds it to `localAddress` (any when null) and `localPort`.
    BOOL Create(UINT localPort = 0, int type = SOCK_STREAM, long eventMask = allEvents,
                const char* localAddress = nullptr);
    // Makes an unbound socket of the address family `family` (AF_INET,
    // AF_INET6) that reports the events in `eventMask`.
    BOOL Socket(int family, int type = SOCK_STREAM, long eventMask = allEvents);
    // The address family of the socket, or AF_UNSPEC while there is none.
    int GetFamily() const { return socket_ == INVALID_SOCKET ? AF_UNSPEC : family_; }
    // Starts connecting to `remote`, an address of the socket's family
    // (a name is looked up elsewhere first, off this thread). FALSE on
    // failure; a connection under way reports WSAEWOULDBLOCK and completes
    // through OnConnect; while it is under way, further calls fail.
    BOOL Connect(const sockaddr* remote, int length);
    int Send(const void* data, int length, int flags = 0);
    int Receive(void* buffer, int length, int flags = 0);
    // Closes the socket; events still queued for it are dropped.
    void Close();

    static int GetLastError() { return ::WSAGetLastError(); }

    // Dispatches one event reported for this socket.
    void HandleEvent(WORD event, int error);

protected:
    virtual void OnReceive(int) {}
    virtual void OnSend(int) {}
    virtual void OnOutOfBandData(int) {}
    virtual void OnAccept(int) {}
    virtual void OnConnect(int) {}
    virtual void OnClose(int) {}

private:
    SOCKET socket_ = INVALID_SOCKET;
    int family_ = AF_UNSPEC;
};

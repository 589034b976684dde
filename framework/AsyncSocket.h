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

    // Makes the socket, asks for the events in `eventMask` (FD_READ, ...)
    // and binds it to `localAddress` (any when null) and `localPort`.
    BOOL Create(UINT localPort = 0, int type = SOCK_STREAM,
                long eventMask = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE,
                const char* localAddress = nullptr);
    // Starts connecting to `host` (a dotted IPv4 address or a name) at
    // `port`. FALSE on failure; a connection under way reports
    // WSAEWOULDBLOCK and completes through OnConnect. A name is looked up
    // in the background first, so the call never waits for a resolver; a
    // name that does not resolve is reported through OnConnect as well.
    // While a lookup or a connection is under way, further calls fail.
    BOOL Connect(const char* host, UINT port);
    int Send(const void* data, int length, int flags = 0);
    int Receive(void* buffer, int length, int flags = 0);
    // Closes the socket; events still queued for it are dropped.
    void Close();

    static int GetLastError() { return ::WSAGetLastError(); }

    // Dispatches one event reported for this socket.
    void HandleEvent(WORD event, int error);
    // Goes on with a connection once its host name has been looked up.
    void HandleLookup(int error, const sockaddr_in& remote);

protected:
    virtual void OnReceive(int) {}
    virtual void OnSend(int) {}
    virtual void OnOutOfBandData(int) {}
    virtual void OnAccept(int) {}
    virtual void OnConnect(int) {}
    virtual void OnClose(int) {}

private:
    SOCKET socket_ = INVALID_SOCKET;
    bool lookupPending_ = false;
};

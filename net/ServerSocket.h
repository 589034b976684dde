// CServerSocket: the client's one connection to the message server, and the
// owner of every note on the screen.
//
// It connects (and re-connects, driven by the main window's timer), greets
// the server with CONNECT once per connection, cuts the received bytes into
// frames and turns each new message into a note.
#pragma once

#include <cstdint>
#include <string_view>

#include "AsyncSocket.h"
#include "FrameAssembler.h"
#include "ObList.h"
#include "Protocol.h"
#include "String.h"

class CNoteDlg;

class CServerSocket : public CAsyncSocket {
public:
    CServerSocket();
    ~CServerSocket() override;

    // 0 once a user-list request has gone out, 1 once a reply has arrived.
    int userListReady = 0;
    // The open notes, oldest first. The connection made and owns each.
    CObList<CNoteDlg> notes;
    // 1 while the connection to the server is established.
    int connected = 0;
    // The local user's log-on name, refreshed by every request.
    CString userName;
    // Body of the latest user-list reply.
    CString userList;
    // 1 once CONNECT has gone out on the present connection.
    int greeted = 0;
    // Received bytes that do not form a whole frame yet.
    wire::FrameAssembler<4095> receiveBuffer;

    // Starts a connection attempt, or re-creates the socket after a drop.
    void TryConnect(const char* host, UINT port);
    // Frames and sends one request; nothing is reported.
    void SendRequest(wire::RequestKind kind, std::string_view first = {}, std::string_view second = {});
    // Interprets one received frame (the bytes before its ETX).
    void HandleFrame(std::string_view frame);
    int HasNote(std::int32_t id) const;
    // Destroys `note`; with null, or a note that is not in the list, every note.
    void RemoveNote(CNoteDlg* note);

protected:
    void OnReceive(int error) override;
    void OnSend(int error) override;
    void OnConnect(int error) override;
    void OnClose(int error) override;

private:
    void DropConnection();
    void ShowNewNote(const wire::ServerFrame& message);
};

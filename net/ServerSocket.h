// CServerSocket: the client's one connection to the message server.
//
// It connects (and re-connects, driven by the main window's timer), greets
// the server with CONNECT once per connection, sends the user's requests in
// order through a queue that the socket drains as it takes data, cuts the
// received bytes into frames and hands what they say to its owner through
// IServerEvents. It knows no window of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "AsyncSocket.h"
#include "FrameAssembler.h"
#include "Protocol.h"
#include "ServerEvents.h"
#include "String.h"

class CServerSocket : public CAsyncSocket {
public:
    // `events` hears of the messages, errors and failed reads; may be null.
    explicit CServerSocket(IServerEvents* events = nullptr);

    // 0 once a user-list request has gone out, 1 once a reply has arrived.
    int userListReady = 0;
    // 1 while the connection to the server is established.
    int connected = 0;
    // The local user's log-on name, read once: it names the user in every
    // request.
    CString userName;
    // Body of the latest user-list reply.
    CString userList;

    // Starts a connection attempt, or re-creates the socket after a drop.
    void TryConnect(const char* host, UINT port);
    // The requests of the windows, each framed here: a message for
    // `recipient`, the deletion of message `id`, the list of users (which
    // sets `userListReady` to 0 until the reply). False when the request is
    // refused because the connection is down; it is then dropped.
    bool SendMessageTo(std::string_view recipient, std::string_view text);
    bool DeleteMessage(std::int32_t id);
    bool RequestUserList();
    // Frames one request of any kind and sends it, behind CONNECT and any
    // request still waiting for the socket; what the typed requests above
    // do. False, and dropped, when the connection is down.
    bool SendRequest(wire::RequestKind kind, std::string_view first = {}, std::string_view second = {});
    // Interprets one received frame (the bytes before its ETX).
    void HandleFrame(std::string_view frame);
    // A reader (a compose dialog) starts or stops waiting for a user list.
    // When one arrives every waiting reader is told, with the whole list,
    // and stops waiting; the slot is emptied once a reader has had it.
    void AddUserListReader(IUserListReader& reader);
    void RemoveUserListReader(IUserListReader& reader);
    int UserListReaders() const { return static_cast<int>(userListReaders_.size()); }
    // What a user-list reply does: stores `list`, sets `userListReady` and
    // tells the waiting readers.
    void DeliverUserList(std::string_view list);
    // True once CONNECT has gone out on the present connection.
    bool Greeted() const { return greeted_; }
    // Requests waiting for the socket to take them.
    std::size_t QueuedRequests() const { return outgoing_.size(); }
    // Received bytes that do not form a whole frame yet.
    std::size_t WaitingBytes() const { return receiveBuffer_.Pending(); }

protected:
    void OnReceive(int error) override;
    void OnSend(int error) override;
    void OnConnect(int error) override;
    void OnClose(int error) override;

private:
    void DropConnection();
    // Hands the socket what it takes of the queue, oldest first.
    void Flush();
    std::string BuildFrame(wire::RequestKind kind, std::string_view first = {}, std::string_view second = {}) const;

    IServerEvents* const events_;
    // The computer's name, read once: CONNECT carries it.
    const CString computerName_;
    std::vector<IUserListReader*> userListReaders_;
    bool greeted_ = false;
    // A user list holds every user of the office in one frame, so frames of
    // up to 64 KiB are taken; a peer that fills this without an ETX is
    // dropped.
    wire::FrameAssembler<65536> receiveBuffer_;
    std::deque<std::string> outgoing_;
    std::size_t sentOfFirst_ = 0;  // bytes of the oldest request already sent
};

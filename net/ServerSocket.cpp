#include "ServerSocket.h"

#include <lmcons.h>

#include <algorithm>
#include <string>
#include <utility>

namespace {

// The local user's log-on name, whatever its length.
CString QueryUserName()
{
    std::string name(UNLEN + 1, '\0');
    DWORD size = static_cast<DWORD>(name.size());
    while (!::GetUserNameA(name.data(), &size)) {
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size <= name.size()) return {};
        name.resize(size);
    }
    name.resize(std::char_traits<char>::length(name.c_str()));
    return CString(std::move(name));
}

// The computer's name, whatever its length.
CString QueryComputerName()
{
    std::string name(MAX_COMPUTERNAME_LENGTH + 1, '\0');
    DWORD size = static_cast<DWORD>(name.size());
    while (!::GetComputerNameA(name.data(), &size)) {
        if (::GetLastError() != ERROR_BUFFER_OVERFLOW || size <= name.size()) return {};
        name.resize(size);
        size = static_cast<DWORD>(name.size());
    }
    name.resize(size);
    return CString(std::move(name));
}

Message MessageOf(const wire::ServerFrame& frame)
{
    const wire::Timestamp& time = frame.received;
    Message message;
    message.id = frame.messageId;
    message.sender = CString(frame.sender);
    message.received = COleDateTime(time.year, time.month, time.day, time.hour, time.minute, time.second);
    message.text = CString(frame.text);
    return message;
}

}  // namespace

CServerSocket::CServerSocket(IServerEvents* events)
    : userName(QueryUserName()), events_(events), computerName_(QueryComputerName())
{
}

void CServerSocket::TryConnect(const char* host, UINT port)
{
    // A closed socket says so; the attempt itself waits for the next call.
    if (!Connect(host, port & 0xFFFF) && GetLastError() == WSAENOTSOCK) Create();
}

std::string CServerSocket::BuildFrame(wire::RequestKind kind, std::string_view first, std::string_view second) const
{
    return wire::BuildRequest(kind, userName, computerName_, first, second);
}

bool CServerSocket::SendMessageTo(std::string_view recipient, std::string_view text)
{
    return SendRequest(wire::RequestKind::Message, recipient, text);
}

bool CServerSocket::DeleteMessage(std::int32_t id)
{
    return SendRequest(wire::RequestKind::DeleteMessage, wire::FormatMessageId(id));
}

bool CServerSocket::RequestUserList()
{
    return SendRequest(wire::RequestKind::UserList);
}

bool CServerSocket::SendRequest(wire::RequestKind kind, std::string_view first, std::string_view second)
{
    if (kind == wire::RequestKind::UserList) userListReady = 0;
    if (!connected) return false;
    outgoing_.push_back(BuildFrame(kind, first, second));
    // Until CONNECT has gone out the request waits behind it.
    if (greeted_) Flush();
    return true;
}

void CServerSocket::Flush()
{
    while (!outgoing_.empty()) {
        const std::string& first = outgoing_.front();
        const int sent = Send(first.data() + sentOfFirst_, static_cast<int>(first.size() - sentOfFirst_));
        // A full socket says so and reports FD_WRITE once it has room; any
        // other failure is the connection going, which its close reports.
        if (sent == SOCKET_ERROR || sent == 0) return;
        sentOfFirst_ += static_cast<std::size_t>(sent);
        if (sentOfFirst_ < first.size()) continue;
        outgoing_.pop_front();
        sentOfFirst_ = 0;
    }
}

void CServerSocket::AddUserListReader(IUserListReader& reader)
{
    if (std::find(userListReaders_.begin(), userListReaders_.end(), &reader) == userListReaders_.end()) {
        userListReaders_.push_back(&reader);
    }
}

void CServerSocket::RemoveUserListReader(IUserListReader& reader)
{
    std::erase(userListReaders_, &reader);
}

void CServerSocket::DeliverUserList(std::string_view list)
{
    userList = CString(list);
    userListReady = 1;
    if (userListReaders_.empty()) return;
    // A reader told may open or close windows, and so add or remove
    // readers: those told are off the list first.
    const std::vector<IUserListReader*> readers = std::exchange(userListReaders_, {});
    const CString delivered = userList;
    userList.Empty();
    for (IUserListReader* reader : readers) reader->OnUserListArrived(delivered);
}

void CServerSocket::HandleFrame(std::string_view frame)
{
    const wire::ServerFrame parsed = wire::ParseServerFrame(frame);
    switch (parsed.kind) {
    case wire::ServerFrame::Kind::Message:
        if (events_ != nullptr) events_->OnMessageReceived(MessageOf(parsed));
        break;
    case wire::ServerFrame::Kind::UserList:
        DeliverUserList(parsed.userList);
        break;
    case wire::ServerFrame::Kind::Error:
        if (events_ != nullptr) events_->OnServerError(CString(parsed.errorText));
        break;
    case wire::ServerFrame::Kind::Ignored:
        break;
    }
}

void CServerSocket::DropConnection()
{
    connected = 0;
    greeted_ = false;
    Close();
    // The server starts every connection with a new frame: what waited from
    // the old one must not be glued to it, nor requests made for it sent on
    // the next.
    receiveBuffer_.Clear();
    outgoing_.clear();
    sentOfFirst_ = 0;
}

void CServerSocket::OnConnect(int error)
{
    CAsyncSocket::OnConnect(error);
    if (error == 0) {
        connected = 1;
        return;
    }
    // Not every socket stack lets a socket whose attempt failed try again,
    // so the next tick's attempt gets a fresh one.
    Close();
    Create();
}

void CServerSocket::OnSend(int error)
{
    CAsyncSocket::OnSend(error);
    if (!greeted_) {
        // CONNECT is the first frame of every connection, whatever waits.
        greeted_ = true;
        outgoing_.push_front(BuildFrame(wire::RequestKind::Connect));
    }
    Flush();
}

void CServerSocket::OnClose(int error)
{
    DropConnection();
    CAsyncSocket::OnClose(error);
}

void CServerSocket::OnReceive(int error)
{
    const std::span<char> room = receiveBuffer_.FreeSpace();
    const int count = room.empty() ? 0 : Receive(room.data(), static_cast<int>(room.size()));
    if (count == SOCKET_ERROR) {
        if (GetLastError() != WSAEWOULDBLOCK) {
            // The owner tells the user; `connected` still reads 1 meanwhile.
            if (events_ != nullptr) events_->OnReadFailed();
            DropConnection();
        }
    } else if (count == 0) {
        // The server closed the connection, or a whole buffer waits without
        // an ETX: no frame can ever complete.
        DropConnection();
    } else {
        receiveBuffer_.Commit(static_cast<size_t>(count));
        // Each frame is cut where it lies and taken out before it is
        // handled. HandleFrame copies what it keeps before it can show a
        // message box, whose nested loop may read (and handle) more and so
        // reuse the bytes under the view.
        while (const std::optional<std::string_view> frame = receiveBuffer_.TakeFrame()) HandleFrame(*frame);
    }
    CAsyncSocket::OnReceive(error);
}

#include "ServerSocket.h"

#include <lmcons.h>

#include <string>

#include "Afx.h"
#include "NoteDlg.h"
#include "OleDateTime.h"
#include "resource.h"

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
std::string QueryComputerName()
{
    std::string name(MAX_COMPUTERNAME_LENGTH + 1, '\0');
    DWORD size = static_cast<DWORD>(name.size());
    while (!::GetComputerNameA(name.data(), &size)) {
        if (::GetLastError() != ERROR_BUFFER_OVERFLOW || size <= name.size()) return {};
        name.resize(size);
        size = static_cast<DWORD>(name.size());
    }
    name.resize(size);
    return name;
}

}  // namespace

CServerSocket::CServerSocket() = default;

CServerSocket::~CServerSocket()
{
    RemoveNote(nullptr);
    // CAsyncSocket's destructor closes the socket; nothing is sent.
}

void CServerSocket::TryConnect(const char* host, UINT port)
{
    // A closed socket says so; the attempt itself waits for the next call.
    if (!Connect(host, port & 0xFFFF) && GetLastError() == WSAENOTSOCK) Create();
}

void CServerSocket::SendRequest(wire::RequestKind kind, std::string_view first, std::string_view second)
{
    userName = QueryUserName();
    const std::string computerName = QueryComputerName();
    if (kind == wire::RequestKind::UserList) userListReady = 0;
    const std::string frame = wire::BuildRequest(kind, userName, computerName, first, second);
    Send(frame.data(), static_cast<int>(frame.size()));
}

void CServerSocket::HandleFrame(std::string_view frame)
{
    const wire::ServerFrame parsed = wire::ParseServerFrame(frame);
    switch (parsed.kind) {
    case wire::ServerFrame::Kind::Message:
        if (!HasNote(parsed.messageId)) ShowNewNote(parsed);
        break;
    case wire::ServerFrame::Kind::UserList:
        userList = CString(parsed.userList);
        userListReady = 1;
        break;
    case wire::ServerFrame::Kind::Error:
        AfxMessageBox(CString(parsed.errorText), MB_OK | MB_ICONHAND);
        break;
    case wire::ServerFrame::Kind::Ignored:
        break;
    }
}

void CServerSocket::ShowNewNote(const wire::ServerFrame& message)
{
    auto note = std::make_unique<CNoteDlg>();
    const wire::Timestamp& time = message.received;
    note->received = COleDateTime(time.year, time.month, time.day, time.hour, time.minute, time.second);
    note->sender = CString(message.sender);
    note->text = CString(message.text);
    note->id = message.messageId;
    note->serverSocket = this;
    CNoteDlg* shown = notes.AddTail(std::move(note));
    shown->Create(IDD_NOTE, nullptr);
    shown->ShowWindow(SW_SHOWNA);
    shown->UpdateWindow();
}

int CServerSocket::HasNote(std::int32_t id) const
{
    for (const CNoteDlg& note : notes) {
        if (note.id == id) return 1;
    }
    return 0;
}

void CServerSocket::RemoveNote(CNoteDlg* note)
{
    if (std::unique_ptr<CNoteDlg> removed = notes.Remove(note)) {
        removed->DestroyWindow();
        return;
    }
    while (std::unique_ptr<CNoteDlg> head = notes.RemoveHead()) head->DestroyWindow();
}

void CServerSocket::DropConnection()
{
    connected = 0;
    greeted = 0;
    Close();
    // The server starts every connection with a new frame: what waited from
    // the old one must not be glued to it.
    receiveBuffer.Clear();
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
    if (!greeted) {
        greeted = 1;
        SendRequest(wire::RequestKind::Connect);
    }
}

void CServerSocket::OnClose(int error)
{
    DropConnection();
    CAsyncSocket::OnClose(error);
}

void CServerSocket::OnReceive(int error)
{
    const std::span<char> room = receiveBuffer.FreeSpace();
    const int count = room.empty() ? 0 : Receive(room.data(), static_cast<int>(room.size()));
    if (count == SOCKET_ERROR) {
        if (GetLastError() != WSAEWOULDBLOCK) {
            AfxMessageBox("Error occurred");
            DropConnection();
        }
    } else if (count == 0) {
        // The server closed the connection, or a whole buffer waits without
        // an ETX: no frame can ever complete.
        DropConnection();
    } else {
        receiveBuffer.Commit(static_cast<size_t>(count));
        // Each frame leaves the buffer before it is handled: a handler's
        // message box runs a nested loop that may read (and handle) more.
        char frame[decltype(receiveBuffer)::capacity + 1];
        for (std::ptrdiff_t length; (length = receiveBuffer.TakeFrame(frame)) >= 0;) {
            HandleFrame(std::string_view(frame, static_cast<size_t>(length)));
        }
    }
    CAsyncSocket::OnReceive(error);
}

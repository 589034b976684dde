#include "ServerSocket.h"

#include <lmcons.h>

#include <algorithm>
#include <cstring>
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

CServerSocket::CServerSocket(IServerEvents* events, ConnectionSecurity security, CHostResolver::LookupFunction lookup)
    : userName(QueryUserName()),
      events_(events),
      security_(std::move(security)),
      secrets_(security_.secretsKey),
      signOn_(*this, security_.servicePrincipal, secrets_),
      computerName_(QueryComputerName()),
      resolver_([this](int error) { OnLookedUp(error); }, lookup)
{
}

void CServerSocket::TryConnect(const char* host, UINT port)
{
    if (handshaking_) {
        // A server that takes the connection and never finishes the
        // handshake (one without encryption waits for a frame) is given up.
        if (--handshakeTicksLeft_ <= 0) {
            Refuse({TlsProblem::Handshake, "The server did not answer the encrypted connection's handshake."});
        }
        return;
    }
    if (signOn_.Active()) {
        // A server that keeps the sign-on waiting is given up; one that
        // never answers HELLO is of the previous release.
        signOn_.Tick();
        return;
    }
    // The certificate must carry the name as it was asked for.
    host_ = host != nullptr ? host : "";
    port_ = static_cast<unsigned short>(port & 0xFFFF);
    // A closed socket is made anew; the attempt itself waits for the next call.
    if (GetSocketHandle() == INVALID_SOCKET) {
        attempting_ = false;
        Create();
        return;
    }
    if (attempting_) {
        // Its outcome comes through OnConnect, unless none comes in time.
        if (++ticksWaited_ >= attemptTicks) OnConnect(WSAETIMEDOUT);
        return;
    }
    const int state = resolver_.Resolve(host, static_cast<unsigned short>(port & 0xFFFF));
    if (state == WSAEWOULDBLOCK) return;  // looking the name up: OnLookedUp goes on
    if (state != 0) {
        // A name that does not resolve fails like any attempt.
        OnConnect(state);
        return;
    }
    Attempt();
}

void CServerSocket::OnLookedUp(int error)
{
    // The socket closed meanwhile: the next tick starts over.
    if (GetSocketHandle() == INVALID_SOCKET || attempting_) return;
    if (error != 0) {
        OnConnect(error);
        return;
    }
    Attempt();
}

void CServerSocket::Attempt()
{
    int error = WSAHOST_NOT_FOUND;
    while (const CHostResolver::Address* address = resolver_.Current()) {
        // A socket is of one address family: an address of the other needs
        // a socket of its own.
        if (GetFamily() != address->Family()) {
            Close();
            if (address->Family() == AF_INET) {
                Create();
            } else {
                Socket(address->Family());
            }
        }
        if (Connect(address->Get(), address->length) || GetLastError() == WSAEWOULDBLOCK) {
            attempting_ = true;
            ticksWaited_ = 0;
            return;
        }
        error = GetLastError();
        // The last address's failure is the attempt's, which moves past it.
        if (resolver_.Position() + 1 >= resolver_.Count()) break;
        resolver_.Advance();
    }
    OnConnect(error);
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
    if (!Queue(BuildFrame(kind, first, second))) return false;
    // Until CONNECT has gone out the request waits behind it.
    if (greeted_) Flush();
    return true;
}

bool CServerSocket::Queue(std::string frame)
{
    if (!security_.encrypted) {
        outgoing_.push_back(std::move(frame));
        return true;
    }
    // Records are numbered as they are made, so they are made in the order
    // in which they go out.
    std::optional<std::string> records = tls_.Encrypt(frame);
    if (!records) {
        DropConnection();
        return false;
    }
    outgoing_.push_back(std::move(*records));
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
    if (signOn_.Active()) {
        signOn_.OnFrame(frame);
        return;
    }
    const wire::ServerFrame parsed = wire::ParseServerFrame(frame);
    if (greeted_ && framesAfterGreeting_++ == 0) {
        // A server that refuses the log-on answers CONNECT with an ERROR
        // and closes, on every retry: told once until a log-on passes.
        if (parsed.kind == wire::ServerFrame::Kind::Error) {
            refusedAtLogOn_ = true;
            const std::string text(parsed.errorText);
            Tell(ServerRefusalKey(text), text, true);
            return;
        }
        ForgetRefusals();
    }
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
    case wire::ServerFrame::Kind::SignOn:
    case wire::ServerFrame::Kind::Ignored:
        break;
    }
}

void CServerSocket::DropConnection()
{
    // A connection that was logged on and ends without a refusal: the next
    // refusal is news again.
    if (greeted_ && !refusedAtLogOn_) ForgetRefusals();
    ++connectionNumber_;
    connected = 0;
    encrypted = 0;
    signedOn = 0;
    signedOnName.Empty();
    greeted_ = false;
    refusedAtLogOn_ = false;
    framesAfterGreeting_ = 0;
    if (signOn_.Active()) signOn_.ConnectionLost();
    handshaking_ = false;
    tls_.Reset();
    Close();
    // The server that went is likely gone: the next attempt tries the next
    // address of its name.
    resolver_.Advance();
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
    attempting_ = false;
    if (error == 0 && security_.encrypted) {
        // Nothing of the program's goes out before the server has passed.
        if (!tls_.Start(host_, security_.pinnedCertificate)) {
            Refuse(tls_.Failure());
            return;
        }
        handshaking_ = true;
        handshakeTicksLeft_ = handshakeTicks;
        outgoing_.push_back(tls_.TakeOutput());
        Flush();
        return;
    }
    if (error == 0) {
        connected = 1;
        return;
    }
    // Not every socket stack lets a socket whose attempt failed try again,
    // so the next tick's attempt gets a fresh one, at the next address.
    Close();
    resolver_.Advance();
    Create();
}

void CServerSocket::OnSend(int error)
{
    CAsyncSocket::OnSend(error);
    // An encrypted connection greets once its server has passed.
    if (!greeted_ && !security_.encrypted) {
        // CONNECT is the first frame of every connection, whatever waits.
        greeted_ = true;
        outgoing_.push_front(BuildFrame(wire::RequestKind::Connect));
    }
    Flush();
}

void CServerSocket::OnClose(int error)
{
    if (handshaking_) {
        Refuse({TlsProblem::Handshake, "The server closed the connection during the handshake."});
        CAsyncSocket::OnClose(error);
        return;
    }
    DropConnection();
    CAsyncSocket::OnClose(error);
}

void CServerSocket::OnReceive(int error)
{
    if (security_.encrypted) {
        ReceiveEncrypted();
        CAsyncSocket::OnReceive(error);
        return;
    }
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

void CServerSocket::ReceiveEncrypted()
{
    if (GetSocketHandle() == INVALID_SOCKET) return;
    // What a nested read left decrypted goes on first, in stream order.
    if (!handshaking_ && !DeliverPlaintext()) return;
    const std::span<char> room = tls_.FreeSpace();
    const int count = room.empty() ? 0 : Receive(room.data(), static_cast<int>(room.size()));
    if (count == SOCKET_ERROR) {
        if (GetLastError() == WSAEWOULDBLOCK) return;
        if (handshaking_) {
            Refuse({TlsProblem::Handshake, "The connection failed during the handshake."});
            return;
        }
        if (events_ != nullptr) events_->OnReadFailed();
        DropConnection();
        return;
    }
    if (count == 0) {
        // A server that closes during the handshake did not take it (or
        // the record it was sending would not fit).
        if (handshaking_) {
            Refuse({TlsProblem::Handshake, "The server closed the connection during the handshake."});
        } else {
            DropConnection();
        }
        return;
    }
    tls_.Commit(static_cast<std::size_t>(count));
    if (handshaking_) {
        const CTlsChannel::Step step = tls_.Handshake();
        std::string reply = tls_.TakeOutput();
        if (step == CTlsChannel::Step::Failed) {
            Refuse(tls_.Failure());
            return;
        }
        if (!reply.empty()) outgoing_.push_back(std::move(reply));
        Flush();
        if (step == CTlsChannel::Step::NeedMore) return;
        const unsigned connection = connectionNumber_;
        OnEstablished();
        if (connection != connectionNumber_) return;
    }
    DeliverPlaintext();
}

void CServerSocket::OnEstablished()
{
    handshaking_ = false;
    // The server has passed its check: now the user proves who they are,
    // before anything of theirs goes.
    signOn_.Begin(host_, port_, userName.Str());
}

void CServerSocket::SendSignOnFrame(std::string frame)
{
    if (Queue(std::move(frame))) Flush();
}

void CServerSocket::SignedOn(const std::string& mechanism, const std::string& name)
{
    connected = 1;
    encrypted = 1;
    signedOn = mechanism.empty() ? 0 : 1;
    signedOnName = CString(name);
    greeted_ = true;
    if (Queue(BuildFrame(wire::RequestKind::Connect))) Flush();
}

void CServerSocket::SignOnRefused(const std::string& key, const std::string& text, bool fromServer)
{
    Refuse(key, text, fromServer);
}

void CServerSocket::SignOnNotice(const std::string& key, const std::string& text)
{
    // A notice comes beside a refusal on every retry: each is told once
    // until a log-on passes.
    if (std::find(toldOnce_.begin(), toldOnce_.end(), key) != toldOnce_.end()) return;
    if (toldOnce_.size() >= maxToldOnce) toldOnce_.erase(toldOnce_.begin());
    toldOnce_.push_back(key);
    if (events_ != nullptr) events_->OnSecureConnectionRefused(CString(text));
}

void CServerSocket::ForgetRefusals()
{
    lastRefusal_.clear();
    toldOnce_.clear();
}

bool CServerSocket::DeliverPlaintext()
{
    for (;;) {
        // Each frame is taken out before it is handled: a nested read in
        // its handler finds the frames and the channel consistent.
        while (const std::optional<std::string_view> frame = receiveBuffer_.TakeFrame()) {
            const unsigned connection = connectionNumber_;
            HandleFrame(*frame);
            if (connection != connectionNumber_) return false;
        }
        // The frames' bound holds on decrypted bytes as on plain ones: a
        // whole buffer without an ETX ends the connection.
        const std::span<char> room = receiveBuffer_.FreeSpace();
        if (room.empty()) {
            DropConnection();
            return false;
        }
        const CTlsChannel::Read read = tls_.TakePlaintext(room.size());
        switch (read.kind) {
        case CTlsChannel::Read::Kind::Data:
            std::memcpy(room.data(), read.data.data(), read.data.size());
            receiveBuffer_.Commit(read.data.size());
            break;
        case CTlsChannel::Read::Kind::NeedMore:
            return true;
        case CTlsChannel::Read::Kind::Closed:
        case CTlsChannel::Read::Kind::Failed:
            DropConnection();
            return false;
        }
    }
}

void CServerSocket::Refuse(const TlsFailure& failure)
{
    Refuse("tls:" + std::to_string(static_cast<int>(failure.problem)), DescribeTlsFailure(failure, host_), false);
}

void CServerSocket::Refuse(const std::string& key, const std::string& text, bool fromServer)
{
    Tell(key, text, fromServer);
    DropConnection();
    // The next tick tries again at once, on a new socket.
    Create();
}

void CServerSocket::Tell(const std::string& key, const std::string& text, bool fromServer)
{
    if (key == lastRefusal_) return;
    // The server's refusals may take turns (a wrong secret, then too many
    // sign-ons from this computer): each is told once until a log-on passes.
    if (fromServer) {
        if (std::find(toldOnce_.begin(), toldOnce_.end(), key) != toldOnce_.end()) return;
        if (toldOnce_.size() >= maxToldOnce) toldOnce_.erase(toldOnce_.begin());
        toldOnce_.push_back(key);
    }
    lastRefusal_ = key;
    if (events_ == nullptr) return;
    if (fromServer) {
        events_->OnServerError(CString(text));
    } else {
        events_->OnSecureConnectionRefused(CString(text));
    }
}

// The bare relay the load generator measures the server against: the same
// frames on one Asio thread, a MESSAGE passed straight to the recipient's
// connection, nothing stored, no limits. Never a product: a yardstick.
//
//   relay_baseline PORT-FILE
#include <asio.hpp>

#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "Protocol.h"

namespace {

class Relay;

// A pending read or write holds a shared_ptr to its session, while the relay's map holds only a
// weak_ptr. The session therefore ends once no handler is left to hold it.
class RelaySession : public std::enable_shared_from_this<RelaySession> {
public:
    RelaySession(asio::ip::tcp::socket socket, Relay& relay) : socket_(std::move(socket)), relay_(relay) {}
    void Start() { Read(); }
    void Send(std::string frame)
    {
        outbox_.push_back(std::move(frame));
        // A size of 1 means the queue was empty and no write is running. With more queued, the
        // handler in Write sends the rest in turn; a second async_write on the same socket could
        // mix the bytes of two frames.
        if (outbox_.size() == 1) Write();
    }
    ~RelaySession();

private:
    void Read();
    void Write()
    {
        // The buffer only refers to the front string, which must stay in place until the handler
        // pops it. Appending to a deque does not move its elements.
        asio::async_write(socket_, asio::buffer(outbox_.front()),
                          [self = shared_from_this()](const std::error_code& error, std::size_t) {
                              if (error) return;
                              self->outbox_.pop_front();
                              if (!self->outbox_.empty()) self->Write();
                          });
    }
    void Handle(std::string_view frame);

    asio::ip::tcp::socket socket_;
    Relay& relay_;
    std::string input_;
    char chunk_[65536];
    std::deque<std::string> outbox_;
    std::string user_;
};

class Relay {
public:
    std::map<std::string, std::weak_ptr<RelaySession>, std::less<>> users;
    std::int32_t nextId = 1;
};

RelaySession::~RelaySession()
{
    // A session that never sent a CONNECT has no entry to remove.
    if (!user_.empty()) relay_.users.erase(user_);
}

void RelaySession::Read()
{
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](const std::error_code& error,
                                                                             std::size_t count) {
        if (error) return;
        self->input_.append(self->chunk_, count);
        std::size_t start = 0;
        for (std::size_t etx; (etx = self->input_.find(wire::ETX, start)) != std::string::npos; start = etx + 1) {
            // For the input A, ETX, B, ETX, C this handles A and B without their ETX and leaves C
            // for the next read to complete.
            self->Handle(std::string_view(self->input_).substr(start, etx - start));
        }
        // The views passed to Handle point into input_, so the handled bytes are erased only after
        // the loop.
        self->input_.erase(0, start);
        self->Read();
    });
}

void RelaySession::Handle(std::string_view frame)
{
    const wire::ClientFrame request = wire::ParseClientFrame(frame);
    if (request.kind == wire::ClientFrame::Kind::Connect) {
        user_ = std::string(request.userName);
        relay_.users[user_] = shared_from_this();
    } else if (request.kind == wire::ClientFrame::Kind::UserList) {
        Send(wire::BuildUserListFrame(nullptr, 0));
    } else if (request.kind == wire::ClientFrame::Kind::Message) {
        const auto found = relay_.users.find(request.recipient);
        if (found == relay_.users.end()) return;
        if (const auto to = found->second.lock()) {
            // No clock is read: each message carries the same stamp, and one counter numbers the
            // messages of all recipients.
            to->Send(wire::BuildMessageFrame(wire::MakeTimestamp(2026, 1, 1, 0, 0, 0), user_, relay_.nextId++,
                                             request.text));
        }
    }
}

void Accept(asio::ip::tcp::acceptor& acceptor, Relay& relay)
{
    acceptor.async_accept([&acceptor, &relay](const std::error_code& error, asio::ip::tcp::socket socket) {
        // A failed accept is skipped, and the next one is started all the same.
        if (!error) std::make_shared<RelaySession>(std::move(socket), relay)->Start();
        Accept(acceptor, relay);
    });
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: relay_baseline PORT-FILE\n");
        return 2;
    }
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    Relay relay;
    Accept(acceptor, relay);
    std::FILE* portFile = std::fopen(argv[1], "w");
    if (portFile == nullptr) return 1;
    // The acceptor already listens on the port the system chose for 0, so whoever reads the file
    // can connect.
    std::fprintf(portFile, "%u\n", unsigned{acceptor.local_endpoint().port()});
    std::fclose(portFile);
    asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&io](const std::error_code&, int) { io.stop(); });
    io.run();
    return 0;
}

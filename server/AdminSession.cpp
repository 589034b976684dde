#include "AdminSession.h"

#include <utility>

#include "AdminProtocol.h"
#include "Protocol.h"

namespace memotak {

namespace {

constexpr std::size_t maxRequestBytes = 64 * 1024;
constexpr std::string_view noSuchUser = "No such user";

}  // namespace

AdminSession::AdminSession(asio::local::stream_protocol::socket socket, MessageRoom& room,
                           std::function<std::string()> statsReport)
    : socket_(std::move(socket)), room_(room), statsReport_(std::move(statsReport))
{
}

void AdminSession::Start() { Read(); }

void AdminSession::Read()
{
    const std::size_t had = input_.size();
    input_.resize(had + 4096);
    socket_.async_read_some(asio::buffer(input_.data() + had, 4096),
                            [self = shared_from_this(), had](const std::error_code& error, std::size_t count) {
                                self->input_.resize(had + count);
                                if (error || self->closed) return self->Close("");
                                const std::size_t etx = self->input_.find(wire::ETX);
                                if (etx != std::string::npos) return self->Handle(std::string_view(self->input_).substr(0, etx));
                                if (self->input_.size() > maxRequestBytes) return self->Close("");
                                self->Read();
                            });
}

void AdminSession::Handle(std::string_view frame)
{
    const AdminRequest request = ParseAdminRequest(frame);
    using K = AdminRequest::Kind;
    switch (request.kind) {
    case K::Send:
        // Answered once the message is durable, or refused; until then this
        // session keeps itself.
        awaitingStore_ = shared_from_this();
        return room_.Post(request.from, request.to, request.text, shared_from_this());
    case K::Error:
        return room_.SendError(request.to, request.text) ? Answer(BuildAdminAnswer(""))
                                                          : Answer(wire::BuildErrorFrame(noSuchUser));
    case K::Kick:
        return room_.Kick(request.to) ? Answer(BuildAdminAnswer("")) : Answer(wire::BuildErrorFrame(noSuchUser));
    case K::Users:
        return Answer(BuildAdminAnswer(room_.UserReport()));
    case K::AddUser: {
        const std::string failure = room_.AddUser(request.to);
        return Answer(failure.empty() ? BuildAdminAnswer("") : wire::BuildErrorFrame(failure));
    }
    case K::Stats:
        return Answer(BuildAdminAnswer(statsReport_()));
    case K::Purge:
        return Answer(BuildAdminAnswer(room_.Purge(request.days)));
    case K::Invalid:
        return Answer(wire::BuildErrorFrame("Unknown admin request"));
    }
}

void AdminSession::Stored(std::int32_t id) { Answer(BuildAdminAnswer("stored as " + std::to_string(id))); }

void AdminSession::Refused(std::string_view errorText) { Answer(wire::BuildErrorFrame(errorText)); }

void AdminSession::Deliver(std::string /*frame*/) {}

void AdminSession::Answer(std::string frame)
{
    if (answered_ || closed) return;
    answered_ = true;
    answer_ = std::move(frame);
    awaitingStore_.reset();
    asio::async_write(socket_, asio::buffer(answer_),
                      [self = shared_from_this()](const std::error_code&, std::size_t) { self->Close(""); });
}

void AdminSession::Close(std::string_view /*reason*/)
{
    if (closed) return;
    closed = true;
    std::error_code ignored;
    socket_.close(ignored);
}

}  // namespace memotak

/*
 * Serves one admin request per connection: Read gathers bytes until an ETX, Handle passes the
 * request to the room, and Answer writes a single reply, after which the connection is closed.
 * Each pending handler holds a shared pointer to the session, which keeps it alive while work is
 * outstanding; Start therefore needs the session to be owned by a shared_ptr already.
 */
#include "AdminSession.h"

#include <utility>

#include "AdminProtocol.h"
#include "Protocol.h"

namespace memotak {

namespace {

constexpr std::size_t maxRequestBytes = 64 * 1024;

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
    // The buffer grows by 4096 for the read and is cut back to what arrived: with 4096 bytes held
    // and 100 received, it ends at 4196.
    input_.resize(had + 4096);
    socket_.async_read_some(asio::buffer(input_.data() + had, 4096),
                            [self = shared_from_this(), had](const std::error_code& error, std::size_t count) {
                                self->input_.resize(had + count);
                                if (error || self->closed_) return self->Close();
                                const std::size_t etx = self->input_.find(wire::ETX);
                                // No further read is started, so the request's views into input_
                                // stay valid while it is handled; bytes after the ETX are ignored.
                                if (etx != std::string::npos) return self->Handle(std::string_view(self->input_).substr(0, etx));
                                if (self->input_.size() > maxRequestBytes) return self->Close();
                                self->Read();
                            });
}

void AdminSession::Handle(std::string_view frame)
{
    const AdminRequest request = ParseAdminRequest(frame);
    using K = AdminRequest::Kind;
    // An empty refusal means success, answered with OK and an empty body.
    const auto answerRefusal = [this](const std::string& refusal) {
        Answer(refusal.empty() ? BuildAdminAnswer("") : wire::BuildErrorFrame(refusal));
    };
    const auto answerResult = [this](const MessageRoom::AdminResult& result) {
        Answer(result.refusal.empty() ? BuildAdminAnswer(result.report) : wire::BuildErrorFrame(result.refusal));
    };
    switch (request.kind) {
    case K::Send:
        // Answered once the message is durable, or refused; until then the
        // room's answer keeps this session.
        return room_.Post(request.from, request.to, request.text,
                          [self = shared_from_this()](const MessageRoom::Outcome& outcome) { self->Stored(outcome); });
    case K::Error:
        return answerRefusal(room_.SendError(request.to, request.text));
    case K::Kick:
        return answerRefusal(room_.Kick(request.to));
    case K::Users:
        return Answer(BuildAdminAnswer(room_.UserReport()));
    case K::AddUser:
        return answerRefusal(room_.AddUser(request.to));
    case K::RemoveUser:
        return answerResult(room_.RemoveUser(request.to));
    case K::Stats:
        return Answer(BuildAdminAnswer(statsReport_()));
    case K::Purge:
        return answerResult(room_.Purge(request.days));
    case K::Invalid:
        return Answer(wire::BuildErrorFrame("Unknown admin request"));
    }
}

void AdminSession::Stored(const MessageRoom::Outcome& outcome)
{
    Answer(outcome.refusal.empty() ? BuildAdminAnswer("stored as " + std::to_string(outcome.id))
                                   : wire::BuildErrorFrame(outcome.refusal));
}

void AdminSession::Answer(std::string frame)
{
    // The first answer wins, and one that comes after the connection was closed is dropped.
    if (answered_ || closed_) return;
    answered_ = true;
    // Kept in a member because async_write only borrows the bytes and finishes after this function
    // has returned.
    answer_ = std::move(frame);
    asio::async_write(socket_, asio::buffer(answer_),
                      [self = shared_from_this()](const std::error_code&, std::size_t) { self->Close(); });
}

void AdminSession::Close()
{
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    socket_.close(ignored);
}

}  // namespace memotak

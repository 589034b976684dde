#include "AdminSession.h"

#include <utility>

#include "AdminProtocol.h"
#include "Protocol.h"

namespace memotak {

namespace {

constexpr std::size_t maxRequestBytes = 64 * 1024;
constexpr std::size_t readBytes = 4096;
// A slice of the backup: 4 MiB of pages, a few milliseconds of the loop.
constexpr int backupPagesPerSlice = 1024;

}  // namespace

AdminSession::AdminSession(asio::local::stream_protocol::socket socket, const Context& context)
    : socket_(std::move(socket)), context_(context), deadline_(socket_.get_executor()), input_(maxRequestBytes)
{
}

void AdminSession::Start()
{
    deadline_.expires_after(context_.timeout);
    deadline_.async_wait([self = shared_from_this()](const std::error_code& error) {
        // No whole request in time: the descriptor is not held for it.
        if (!error) self->Close();
    });
    Read();
}

void AdminSession::Read()
{
    auto buffer = std::make_shared<std::array<char, readBytes>>();
    socket_.async_read_some(asio::buffer(*buffer), [self = shared_from_this(), buffer](const std::error_code& error,
                                                                                       std::size_t count) {
        if (error || self->closed_) return self->Close();
        const FrameSplitter::Result result = self->input_.Feed(
            {buffer->data(), count}, [&self](std::string_view frame) { return self->Handle(frame); });
        if (result == FrameSplitter::Result::TooLong) return self->Close();
        if (result == FrameSplitter::Result::Done) self->Read();
    });
}

bool AdminSession::Handle(std::string_view frame)
{
    deadline_.cancel();
    request_ = ParseAdminRequest(frame);
    if (request_.command == nullptr) {
        AnswerFrame(wire::BuildErrorFrame("Unknown admin request"));
        return false;
    }
    request_.command->handle(*this);
    return false;  // one request per connection
}

MessageRoom::Answer AdminSession::WhenStored()
{
    // Answered once the message is durable, or refused; until then the
    // room's answer keeps this session.
    return [self = shared_from_this()](const MessageRoom::Outcome& outcome) { self->Stored(outcome); };
}

void AdminSession::Run(std::unique_ptr<AdminWork> work)
{
    work_ = std::move(work);
    ContinueWork();
}

void AdminSession::ContinueWork()
{
    if (work_->Step()) {
        // Behind the handlers that are ready now: the clients are served
        // between slices.
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->ContinueWork(); });
        return;
    }
    Answer(work_->result());
    work_.reset();
}

void AdminSession::Backup(std::string_view path)
{
    std::string error;
    backup_ = context_.store.StartBackup(std::string(path), error);
    if (!backup_) {
        context_.events.Warning("backup: " + error);
        return AnswerFrame(wire::BuildErrorFrame("Backup refused: " + error));
    }
    context_.events.Info("backup into " + backup_->path() + " begun");
    ContinueBackup();
}

void AdminSession::ContinueBackup()
{
    // Between turns only: the turn's writes are committed first, so the copy
    // never holds what a failed commit would take back.
    context_.room.EndTurn();
    switch (backup_->Copy(backupPagesPerSlice)) {
    case StoreCopy::Progress::More:
        // Behind the handlers that are ready now: the clients are served
        // between slices.
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->ContinueBackup(); });
        return;
    case StoreCopy::Progress::Done:
        context_.events.Info("backup into " + backup_->path() + " done");
        AnswerFrame(BuildAdminAnswer("backed up into " + backup_->path()));
        break;
    case StoreCopy::Progress::Failed:
        context_.events.Warning("backup into " + backup_->path() + " failed: " + backup_->error());
        AnswerFrame(wire::BuildErrorFrame("Backup failed: " + backup_->error()));
        break;
    }
    backup_.reset();
}

void AdminSession::Stored(const MessageRoom::Outcome& outcome)
{
    if (!outcome.refusal.empty()) return AnswerFrame(wire::BuildErrorFrame(outcome.refusal));
    AnswerFrame(BuildAdminAnswer(outcome.report.empty() ? "stored as " + std::to_string(outcome.id) : outcome.report));
}

void AdminSession::Answer(const AdminResult& result)
{
    AnswerFrame(result.refusal.empty() ? BuildAdminAnswer(result.report) : wire::BuildErrorFrame(result.refusal));
}

void AdminSession::AnswerFrame(std::string frame)
{
    if (answered_ || closed_) return;
    answered_ = true;
    answer_ = std::move(frame);
    asio::async_write(socket_, asio::buffer(answer_),
                      [self = shared_from_this()](const std::error_code&, std::size_t) { self->Close(); });
}

void AdminSession::Close()
{
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    deadline_.cancel();
    socket_.close(ignored);
}

}  // namespace memotak

/*
 * Serves one admin connection on the event loop: it collects bytes until a request frame is whole,
 * runs the command and writes one answer, after which the socket is closed. Start() arms the
 * deadline and begins reading; Handle() ends the reading and picks the command. Most commands are
 * answered within Handle(), while sends are answered from the room's callback and a backup after
 * its last slice. The pending handlers hold shared pointers to the session, and these keep it
 * alive between the steps.
 */
#include "AdminSession.h"

#include <utility>

#include "AdminMark.h"
#include "AdminProtocol.h"
#include "Protocol.h"

namespace memotak {

namespace {

// The splitter is given this limit, and a request that it reports as too long closes the
// connection without an answer.
constexpr std::size_t maxRequestBytes = 64 * 1024;
// A bound for one read, not for a request: one of 10000 bytes takes at least three reads.
constexpr std::size_t readBytes = 4096;
// A slice of the backup: 4 MiB of pages, a few milliseconds of the loop.
constexpr int backupPagesPerSlice = 1024;

}  // namespace

// The context is kept by reference, so it must outlive the session. The timer takes its executor
// from the member socket_, which is declared first and so already holds the moved socket; the
// parameter is empty by then.
AdminSession::AdminSession(asio::local::stream_protocol::socket socket, const Context& context)
    : socket_(std::move(socket)), context_(context), deadline_(socket_.get_executor()), input_(maxRequestBytes)
{
}

// The session must already be owned by a shared_ptr, since shared_from_this() throws otherwise.
// That is why this work is not done in the constructor.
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
    // The handler holds the buffer too, so the memory stays valid until the read has completed.
    auto buffer = std::make_shared<std::array<char, readBytes>>();
    socket_.async_read_some(asio::buffer(*buffer), [self = shared_from_this(), buffer](const std::error_code& error,
                                                                                       std::size_t count) {
        // An error here includes the peer's end of stream, so a connection that ends before its
        // request is whole is simply closed.
        if (error || self->closed_) return self->Close();
        const FrameSplitter::Result result = self->input_.Feed(
            {buffer->data(), count}, [&self](std::string_view frame) { return self->Handle(frame); });
        if (result == FrameSplitter::Result::TooLong) return self->Close();
        // Reads on only while the splitter asks for more input. After a handled frame no new read
        // begins, and the session lives on through its answer or its running work.
        if (result == FrameSplitter::Result::Done) self->Read();
    });
}

// The values are views into `frame`, so whatever is needed after this call must be copied. The
// return value tells the splitter whether to go on with further frames.
bool AdminSession::Handle(std::string_view frame)
{
    // The deadline covers the arrival of the request only; a backup may well run longer than that.
    deadline_.cancel();
    const AdminRequest request = ParseAdminRequest(frame);
    if (request.command == nullptr) {
        Answer(wire::BuildErrorFrame("Unknown admin request"));
        return false;
    }
    const AdminValues& values = request.values;
    const std::string_view to = At(values, AdminField::To);
    const std::string_view text = At(values, AdminField::Text);
    const std::string_view name = At(values, AdminField::Name);
    MessageRoom& room = context_.room;
    switch (request.command->verb) {
    case AdminVerb::Send:
        // Answered once the message is durable, or refused; until then the
        // room's answer keeps this session.
        room.Post(MarkAsAdministrator(At(values, AdminField::From)), to, text,
                  [self = shared_from_this()](const MessageRoom::Outcome& outcome) { self->Stored(outcome); });
        break;
    case AdminVerb::SendToGroup:
        room.PostToGroup(MarkAsAdministrator(At(values, AdminField::From)), name, text,
                         [self = shared_from_this()](const MessageRoom::Outcome& outcome) { self->Stored(outcome); });
        break;
    case AdminVerb::SendToEveryone:
        room.PostToEveryone(MarkAsAdministrator(At(values, AdminField::From)), text,
                            [self = shared_from_this()](const MessageRoom::Outcome& outcome) { self->Stored(outcome); });
        break;
    case AdminVerb::Groups:
        Answer(BuildAdminAnswer(room.GroupReport()));
        break;
    case AdminVerb::AddGroup:
        AnswerResult(room.AddGroup(name));
        break;
    case AdminVerb::RemoveGroup:
        AnswerResult(room.RemoveGroup(name));
        break;
    case AdminVerb::GroupMembers:
        AnswerResult(room.ChangeMembers(name, At(values, AdminField::Members)));
        break;
    case AdminVerb::Error:
        // An empty string from the room means success here. Commands that also have something to
        // report use AnswerResult instead.
        AnswerRefusal(room.SendError(to, text));
        break;
    case AdminVerb::Kick:
        AnswerRefusal(room.Kick(to));
        break;
    case AdminVerb::Users:
        Answer(BuildAdminAnswer(room.UserReport()));
        break;
    case AdminVerb::AddUser:
        AnswerRefusal(room.AddUser(name));
        break;
    case AdminVerb::RemoveUser:
        AnswerResult(room.RemoveUser(name));
        break;
    case AdminVerb::Stats:
        Answer(BuildAdminAnswer(context_.statsReport()));
        break;
    case AdminVerb::Purge:
        AnswerResult(room.Purge(request.days));
        break;
    case AdminVerb::Backup:
        StartBackup(At(values, AdminField::File));
        break;
    }
    return false;  // one request per connection
}

void AdminSession::StartBackup(std::string_view path)
{
    std::string error;
    // The path is copied out of the frame, and the backup is kept in a member because it must last
    // across many turns of the loop.
    backup_ = context_.store.StartBackup(std::string(path), error);
    if (!backup_) {
        context_.events.Warning("backup: " + error);
        return Answer(wire::BuildErrorFrame("Backup refused: " + error));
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
    case StoreBackup::Progress::More:
        // Behind the handlers that are ready now: the clients are served
        // between slices.
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->ContinueBackup(); });
        // Leaves before the reset below, as the next slice still needs backup_. The posted handler
        // keeps the session alive until then.
        return;
    case StoreBackup::Progress::Done:
        context_.events.Info("backup into " + backup_->path() + " done");
        Answer(BuildAdminAnswer("backed up into " + backup_->path()));
        break;
    case StoreBackup::Progress::Failed:
        context_.events.Warning("backup into " + backup_->path() + " failed: " + backup_->error());
        Answer(wire::BuildErrorFrame("Backup failed: " + backup_->error()));
        break;
    }
    // Only after the path and the error text have been used above, since both come from this
    // object. The answer may still be on its way; it has its own copy of the text.
    backup_.reset();
}

// A refusal goes first. Without a report the answer names the message's number, so id 42 gives
// "stored as 42".
void AdminSession::Stored(const MessageRoom::Outcome& outcome)
{
    if (!outcome.refusal.empty()) return Answer(wire::BuildErrorFrame(outcome.refusal));
    Answer(BuildAdminAnswer(outcome.report.empty() ? "stored as " + std::to_string(outcome.id) : outcome.report));
}

void AdminSession::AnswerRefusal(const std::string& refusal)
{
    Answer(refusal.empty() ? BuildAdminAnswer("") : wire::BuildErrorFrame(refusal));
}

void AdminSession::AnswerResult(const MessageRoom::AdminResult& result)
{
    Answer(result.refusal.empty() ? BuildAdminAnswer(result.report) : wire::BuildErrorFrame(result.refusal));
}

// Only the first answer counts, and none is begun on a closed socket.
void AdminSession::Answer(std::string frame)
{
    if (answered_ || closed_) return;
    answered_ = true;
    // The write does not copy its bytes, so they are held in a member until it completes, not in
    // the local string.
    answer_ = std::move(frame);
    asio::async_write(socket_, asio::buffer(answer_),
                      [self = shared_from_this()](const std::error_code&, std::size_t) { self->Close(); });
}

// May be called more than once: closing the socket aborts a pending read, whose handler then calls
// Close() again and returns at once. Cancelling the deadline makes its handler finish early, so it
// no longer keeps the session alive for the rest of the time-out.
void AdminSession::Close()
{
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    deadline_.cancel();
    socket_.close(ignored);
}

}  // namespace memotak

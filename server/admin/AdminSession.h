// One connection on the admin socket: a single request frame, a single
// answer, then the connection ends. Whoever may open the socket file may
// run every admin command; the clients' TCP port never takes one. A request
// that is not whole within the admin time-out ends the connection.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "AdminCall.h"
#include "EventLog.h"
#include "FrameSplitter.h"
#include "MessageRoom.h"
#include "MessageStore.h"

namespace memotak {

class AdminSession : public AdminCall, public std::enable_shared_from_this<AdminSession> {
public:
    struct Context {
        MessageRoom& room;
        MessageStore& store;
        EventLog& events;
        std::function<std::string()> statsReport;
        std::chrono::seconds timeout;
    };

    AdminSession(asio::local::stream_protocol::socket socket, const Context& context);

    void Start();

    MessageRoom& room() override { return context_.room; }
    const AdminRequest& request() const override { return request_; }
    void Answer(const AdminResult& result) override;
    MessageRoom::Answer WhenStored() override;
    void Run(std::unique_ptr<AdminWork> work) override;
    void Backup(std::string_view path) override;
    std::string StatsReport() override { return context_.statsReport(); }

private:
    void Close();
    void Stored(const MessageRoom::Outcome& outcome);
    void Read();
    bool Handle(std::string_view frame);
    void ContinueWork();
    void ContinueBackup();
    void AnswerFrame(std::string frame);

    asio::local::stream_protocol::socket socket_;
    const Context& context_;
    asio::steady_timer deadline_;
    FrameSplitter input_;
    std::string answer_;
    AdminRequest request_;
    std::unique_ptr<AdminWork> work_;
    std::unique_ptr<StoreCopy> backup_;
    bool answered_ = false;
    bool closed_ = false;
};

}  // namespace memotak

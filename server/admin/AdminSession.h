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

#include "EventLog.h"
#include "FrameSplitter.h"
#include "MessageRoom.h"
#include "SqliteStore.h"

namespace memotak {

class AdminSession : public std::enable_shared_from_this<AdminSession> {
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

private:
    void Close();
    void Stored(const MessageRoom::Outcome& outcome);
    void Read();
    bool Handle(std::string_view frame);
    void StartBackup(std::string_view path);
    void ContinueBackup();
    void AnswerRefusal(const std::string& refusal);
    void AnswerResult(const MessageRoom::AdminResult& result);
    void Answer(std::string frame);

    asio::local::stream_protocol::socket socket_;
    const Context& context_;
    asio::steady_timer deadline_;
    FrameSplitter input_;
    std::string answer_;
    std::unique_ptr<StoreBackup> backup_;
    bool answered_ = false;
    bool closed_ = false;
};

}  // namespace memotak

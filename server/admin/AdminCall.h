// What an admin command's handler has to work with: the request's values,
// the room, and the ways to answer. The admin session implements it; each
// row of the command table (AdminProtocol.cpp) carries its handler.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "AdminProtocol.h"
#include "MessageRoom.h"

namespace memotak {

class AdminCall {
public:
    virtual ~AdminCall() = default;

    virtual MessageRoom& room() = 0;
    virtual const AdminRequest& request() const = 0;
    std::string_view Value(AdminField field) const { return At(request().values, field); }

    // OK with the result's report, or its refusal as an error.
    virtual void Answer(const AdminResult& result) = 0;
    // The answer to a message: once it is durable, or refused.
    virtual MessageRoom::Answer WhenStored() = 0;
    // Runs the work a slice at a time between turns, then answers its result.
    virtual void Run(std::unique_ptr<AdminWork> work) = 0;
    // Copies the store into the new file, a slice at a time, then answers.
    virtual void Backup(std::string_view path) = 0;
    // The server's counters.
    virtual std::string StatsReport() = 0;
};

}  // namespace memotak

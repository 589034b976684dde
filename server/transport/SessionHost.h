// What a client's session needs from the listener that accepted it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace memotak {

class TcpSession;

class SessionHost {
public:
    virtual ~SessionHost() = default;
    // One buffer for every session's reads: a read is consumed before the
    // next one starts, so an idle connection needs none of its own.
    virtual std::vector<char>& ReadBuffer() = 0;
    // A TLS handshake for a client at `address`, false when the address has
    // had its share: a handshake costs the server far more than the client.
    virtual bool TakeHandshake(const std::string& address) = 0;
    // Lets go of a closed session once its current handler has returned.
    virtual void Forget(const std::shared_ptr<TcpSession>& session) = 0;
};

}  // namespace memotak

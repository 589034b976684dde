// The server's side of TLS: the certificate and key read and checked once at
// start, and the settings every encrypted session shares (TLS 1.2 and 1.3
// only, no renegotiation, no compression, OpenSSL's record buffers given
// back while a connection is idle), in Asio's ssl::context.
#pragma once

#include <asio/ssl.hpp>

#include <memory>
#include <string>
#include <system_error>

#include "ServerConfig.h"

namespace memotak {

class TlsContext {
public:
    // Reads the settings' certificate and key. False with the reason when
    // either cannot be read, the key is open to others than this process's
    // user, or the two do not belong together.
    bool Load(const TlsSettings& settings, std::string& error);

    bool enabled() const { return context_ != nullptr && mode_ != TlsMode::Off; }
    TlsMode mode() const { return mode_; }
    // For the sessions' ssl::streams (which take it non-const).
    asio::ssl::context& get() const { return *context_; }
    // The certificate's SHA-256 fingerprint, hex with colons, as the
    // installers take it.
    const std::string& fingerprint() const { return fingerprint_; }
    const std::string& subject() const { return subject_; }
    // Empty, or what the administrator should know about the certificate's
    // dates: the desks refuse an expired certificate.
    const std::string& dateWarning() const { return dateWarning_; }

private:
    std::unique_ptr<asio::ssl::context> context_;
    TlsMode mode_ = TlsMode::Off;
    std::string fingerprint_;
    std::string subject_;
    std::string dateWarning_;
};

// The reason of the last OpenSSL failure on this thread, and clears them all.
std::string OpenSslReason();
// The reason in an error that Asio's TLS gave: OpenSSL's text for its own
// errors, else the system's.
std::string TlsFailure(const std::error_code& error);

}  // namespace memotak

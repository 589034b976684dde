// The server's side of Kerberos sign-on, through GSSAPI (MIT's
// libgssapi-krb5): the service's credentials from its keytab, read and
// checked once at start, and one acceptor context per signing-on session.
//
// The credentials come from gss_acquire_cred_from with the keytab named in
// its credential store: the keytab the administrator configured is the only
// one the acceptor may use, for the bare Kerberos tokens and the SPNEGO
// ones alike, and no environment variable (KRB5_KTNAME) has to be set for
// the whole process and every library in it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace memotak {

// "alice@EXAMPLE.COM" split into its user and its realm; nothing, with the
// reason, for a principal of more components (a service's, "host/pc@R"),
// one without a realm, or one with escaped characters.
struct PrincipalName {
    std::string user;
    std::string realm;
};
std::optional<PrincipalName> SplitPrincipal(std::string_view principal, std::string& why);

class KerberosCredentials {
public:
    KerberosCredentials();
    ~KerberosCredentials();
    KerberosCredentials(const KerberosCredentials&) = delete;
    KerberosCredentials& operator=(const KerberosCredentials&) = delete;

    // Reads `keytab`: false with the reason when it cannot be read, is open
    // to others than this process's user, or holds no key of a service
    // (a principal of two components, "memotak/host@REALM").
    bool Load(const std::string& keytab, std::string& error);

    // The service principals the keytab holds, and their realms, each once.
    const std::vector<std::string>& principals() const { return principals_; }
    const std::vector<std::string>& realms() const { return realms_; }

    // The acceptor's credential handle (a gss_cred_id_t), null before Load.
    void* handle() const { return credential_; }

private:
    void* credential_ = nullptr;
    std::vector<std::string> principals_;
    std::vector<std::string> realms_;
};

// One session's exchange of tokens; its GSSAPI context goes with it.
class KerberosExchange {
public:
    enum class Status { More, Done, Failed };
    struct Step {
        Status status = Status::Failed;
        std::vector<std::uint8_t> token;  // to send back (MORE, or DONE's final token); may be empty
        std::string principal;            // when done: "alice@EXAMPLE.COM"
        std::string failure;              // when failed: GSSAPI's reason
    };

    KerberosExchange() = default;
    ~KerberosExchange();
    KerberosExchange(const KerberosExchange&) = delete;
    KerberosExchange& operator=(const KerberosExchange&) = delete;

    Step Accept(const KerberosCredentials& credentials, std::span<const std::uint8_t> token);

private:
    void* context_ = nullptr;  // a gss_ctx_id_t
};

}  // namespace memotak

#include "TlsContext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "TlsCertificate.h"

namespace memotak {

namespace {

// A PEM file of a certificate chain or a key is a few kilobytes; anything
// much bigger is the wrong file.
constexpr std::size_t longestPemFile = 1u << 20;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

std::string Octal(unsigned mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

// The key file's bytes, wiped when they go.
class SecretBytes {
public:
    ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    std::vector<char>& bytes() { return bytes_; }

private:
    std::vector<char> bytes_;
};

// Reads the key from an open descriptor after checking who else may read it:
// a key that others can read is no secret any more, and the server says so
// rather than serve with it.
bool ReadKeyFile(const std::string& path, SecretBytes& secret, std::string& error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = "cannot read TLS key " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat status {};
    bool ok = fstat(fd, &status) == 0;
    if (!ok) {
        error = "cannot read TLS key " + path + ": " + std::strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        error = "TLS key " + path + " is not a regular file";
        ok = false;
    } else if ((status.st_mode & 077) != 0) {
        error = "TLS key " + path + " is open to others than its owner (mode " + Octal(status.st_mode) +
                "): make it chmod 600, owned by the service's user, and make a new key if others may have read it";
        ok = false;
    } else if (status.st_uid != geteuid() && status.st_uid != 0) {
        error = "TLS key " + path + " belongs to user id " + std::to_string(status.st_uid) +
                ", who can read it: give it to the service's user (id " + std::to_string(geteuid()) + ") or root";
        ok = false;
    } else if (static_cast<std::size_t>(status.st_size) > longestPemFile) {
        error = "TLS key " + path + " is " + std::to_string(status.st_size) + " bytes: no PEM key";
        ok = false;
    }
    if (ok) {
        secret.bytes().resize(static_cast<std::size_t>(status.st_size));
        std::size_t got = 0;
        while (got < secret.bytes().size()) {
            const ssize_t count = read(fd, secret.bytes().data() + got, secret.bytes().size() - got);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            got += static_cast<std::size_t>(count);
        }
        secret.bytes().resize(got);
        if (got == 0) {
            error = "TLS key " + path + " is empty";
            ok = false;
        }
    }
    close(fd);
    return ok;
}

std::string SubjectOf(X509* certificate)
{
    char text[256] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text);
    return text;
}

std::string DateText(const ASN1_TIME* time)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || ASN1_TIME_print(bio.get(), time) != 1) return "?";
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string DateWarning(X509* certificate)
{
    constexpr long month = 30L * 24 * 60 * 60;
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
    const ASN1_TIME* notBefore = X509_get0_notBefore(certificate);
    if (X509_cmp_current_time(notAfter) <= 0) {
        return "the TLS certificate expired on " + DateText(notAfter) + ": TLS clients refuse it; renew it";
    }
    if (X509_cmp_current_time(notBefore) >= 0) {
        return "the TLS certificate is valid only from " + DateText(notBefore) + ": TLS clients refuse it until then";
    }
    if (X509_cmp_time(notAfter, nullptr) > 0) {
        time_t soon = std::time(nullptr) + month;
        if (X509_cmp_time(notAfter, &soon) <= 0) {
            return "the TLS certificate expires on " + DateText(notAfter) + ": renew it before then";
        }
    }
    return {};
}

}  // namespace

std::string OpenSslReason()
{
    std::string reason;
    // The first error is the cause; the later ones say where it surfaced.
    const unsigned long first = ERR_get_error();
    if (first != 0) {
        const char* text = ERR_reason_error_string(first);
        reason = text != nullptr ? text : "error " + std::to_string(first);
    }
    ERR_clear_error();
    return reason.empty() ? "unknown OpenSSL error" : reason;
}

std::string TlsFailure(const std::error_code& error)
{
    if (error.category() == asio::error::get_ssl_category()) {
        const char* text = ERR_reason_error_string(static_cast<unsigned long>(static_cast<unsigned>(error.value())));
        if (text != nullptr) return text;
    }
    return error.message();
}

bool TlsContext::Load(const TlsSettings& settings, std::string& error)
{
    mode_ = settings.mode;
    if (settings.mode == TlsMode::Off) return true;
    ERR_clear_error();
    std::unique_ptr<asio::ssl::context> context;
    try {
        context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    } catch (const std::system_error& failure) {
        error = "cannot set up TLS: " + TlsFailure(failure.code());
        return false;
    }
    std::error_code failed;
    // Compression leaks the text's content through sizes.
    context->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1 | asio::ssl::context::no_compression,
                         failed);
    if (failed) {
        error = "cannot set up TLS: " + TlsFailure(failed);
        return false;
    }
    // What Asio's context has no words for is set on its OpenSSL context.
    SSL_CTX* ctx = context->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // Renegotiation would let a client ask for handshake after handshake on
    // one connection, past the limit on handshakes. A peer that just closes
    // its socket ends the session like a close_notify: a frame is whole or
    // not by its ETX.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF);
    // An idle connection holds no record buffers (each session's stream
    // sets it too).
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    // No server-side session cache (it would grow with the clients); the
    // tickets that resume a session are kept by the clients. One is enough:
    // a client reconnects one connection at a time.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // Whole bursts of records per read, not a header and a body per record;
    // the buffer goes back once it is empty.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_num_tickets(ctx, 1);
    // No pass phrase: the service starts unattended, and an encrypted key
    // must fail rather than ask on a terminal.
    context->set_password_callback([](std::size_t, asio::ssl::context::password_purpose) { return std::string(); },
                                   failed);

    if (std::FILE* file = std::fopen(settings.certificate.c_str(), "re")) {
        std::fclose(file);
    } else {
        error = "cannot read TLS certificate " + settings.certificate + ": " + std::strerror(errno);
        return false;
    }
    context->use_certificate_chain_file(settings.certificate, failed);
    if (failed) {
        error = "TLS certificate " + settings.certificate + " holds no usable PEM certificate (OpenSSL: " +
                TlsFailure(failed) + ")";
        ERR_clear_error();
        return false;
    }
    SecretBytes secret;
    if (!ReadKeyFile(settings.key, secret, error)) return false;
    context->use_private_key(asio::buffer(secret.bytes().data(), secret.bytes().size()), asio::ssl::context::pem,
                             failed);
    const unsigned long code = static_cast<unsigned long>(static_cast<unsigned>(failed.value()));
    const bool mismatch = failed && failed.category() == asio::error::get_ssl_category() &&
                          ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH;
    if (failed && !mismatch) {
        error = "TLS key " + settings.key + " holds no PEM private key without a pass phrase (OpenSSL: " +
                TlsFailure(failed) + ")";
        ERR_clear_error();
        return false;
    }
    if (mismatch || SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        error = "TLS key " + settings.key + " does not belong to certificate " + settings.certificate;
        return false;
    }
    X509* certificate = SSL_CTX_get0_certificate(ctx);
    fingerprint_ = Sha256Fingerprint(certificate);
    subject_ = SubjectOf(certificate);
    dateWarning_ = DateWarning(certificate);
    context_ = std::move(context);
    return true;
}

}  // namespace memotak

#include "TlsContext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>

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
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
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

bool TlsContext::Load(const TlsSettings& settings, std::string& error)
{
    mode_ = settings.mode;
    if (settings.mode == TlsMode::Off) return true;
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, Free> context(SSL_CTX_new(TLS_server_method()));
    if (!context) {
        error = "cannot set up TLS: " + OpenSslReason();
        return false;
    }
    SSL_CTX* ctx = context.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // Renegotiation would let a client ask for handshake after handshake on
    // one connection, past the limit on handshakes; compression leaks the
    // text's content through sizes. A peer that just closes its socket ends
    // the session like a close_notify: a frame is whole or not by its ETX.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF);
    // An idle connection holds no record buffers; a write may go out in
    // parts, from a buffer that moves between attempts.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // No server-side session cache (it would grow with the clients); the
    // tickets that resume a session are kept by the clients. One is enough:
    // a client reconnects one connection at a time.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // Whole bursts of records per read from the socket, not a header and a
    // body per record; the buffer goes back once it is empty.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_num_tickets(ctx, 1);

    if (std::FILE* file = std::fopen(settings.certificate.c_str(), "re")) {
        std::fclose(file);
    } else {
        error = "cannot read TLS certificate " + settings.certificate + ": " + std::strerror(errno);
        return false;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, settings.certificate.c_str()) != 1) {
        error = "TLS certificate " + settings.certificate + " holds no usable PEM certificate (OpenSSL: " +
                OpenSslReason() + ")";
        return false;
    }
    SecretBytes secret;
    if (!ReadKeyFile(settings.key, secret, error)) return false;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(secret.bytes().data(), static_cast<int>(secret.bytes().size())));
    // No pass phrase: the service starts unattended.
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr) : nullptr);
    if (!key) {
        error = "TLS key " + settings.key + " holds no PEM private key without a pass phrase (OpenSSL: " +
                OpenSslReason() + ")";
        return false;
    }
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        OpenSslReason();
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

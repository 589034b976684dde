/*
 * Makes an RSA key and a self-signed server certificate for a list of host names, stores both as
 * PEM files and returns the certificate's SHA-256 fingerprint. The names are checked first, then
 * the certificate is filled in, extended and signed in memory, so bad input or an OpenSSL failure
 * leaves the disk untouched. Only then are the target directories examined and the two files
 * written, the key before the certificate. A failure on the way gives an empty string and a reason
 * in `error`.
 */
#include "TlsCertificate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "TlsContext.h"

namespace memotak {

namespace {

// RSA rather than an elliptic curve: every Windows a desk may run, and its
// certificate checks, take it.
constexpr int keyBits = 2048;

// One overload for each OpenSSL type, so that a single deleter picks the matching free function
// and early returns leak nothing.
struct Deleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(BIO* bio) const { BIO_free(bio); }
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
template <typename T>
using Owned = std::unique_ptr<T, Deleter>;

bool AddExtension(X509* certificate, int id, const std::string& value)
{
    // The certificate stands as both issuer and subject, as it signs itself. There is no
    // configuration database, so `value` has to carry the whole extension text.
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, id, value.c_str()));
    // X509_add_ext stores a copy, so the extension made here is still ours to free; -1 appends it
    // after the earlier ones.
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// The PEM text of what `write` puts into a memory BIO.
template <typename Write>
std::string Pem(Write write)
{
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO and go with it on return, hence the copy. An empty result means
    // failure.
    return std::string(data, static_cast<std::size_t>(length));
}

// Writes `text` to a new file beside `path`, 0600 from the start, then moves
// it into place: a reader sees the old file or the whole new one.
bool WriteFile(const std::string& path, const std::string& text, const struct stat* owner, bool replace,
               std::string& error)
{
    if (!replace && access(path.c_str(), F_OK) == 0) {
        error = path + " exists: not replaced (--force replaces it; the installers' pinned fingerprint then changes)";
        return false;
    }
    const std::string temporary = path + ".new";
    // A file left by an interrupted run would make O_EXCL fail below.
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    // The umask can take bits away from the mode given to open; this sets exactly 0600.
    bool ok = fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        // A write may take only part: of 1700 bytes it may accept 1000, and the next round then
        // offers the remaining 700 from offset 1000.
        const ssize_t count = write(fd, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) continue;
        ok = count > 0;
        if (ok) done += static_cast<std::size_t>(count);
    }
    // The owner is set before the rename, so the file never appears under its final name with the
    // wrong one.
    if (ok && owner != nullptr) ok = fchown(fd, owner->st_uid, owner->st_gid) == 0;
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    ok = ok && fsync(fd) == 0;
    const int saved = errno;
    // close comes first in the expression so that the descriptor is released even after an earlier
    // failure.
    ok = close(fd) == 0 && ok;
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        error = "cannot write " + path + ": " + std::strerror(saved != 0 ? saved : errno);
        unlink(temporary.c_str());
    }
    return ok;
}

}  // namespace

// Hashes the certificate's DER form into upper-case hex pairs parted by colons: a byte 0xA7
// becomes "A7", and the 32 bytes give 95 characters. Null gives an empty string.
std::string Sha256Fingerprint(X509* certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i != 0) text.push_back(':');
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 15]);
    }
    return text;
}

std::string MakeSelfSigned(const SelfSignedRequest& request, std::string& error)
{
    if (request.names.empty()) {
        error = "no name for the certificate";
        return {};
    }
    for (const std::string& name : request.names) {
        // Commas and colons are syntax in the alternative names built below, so a name containing
        // one must not get through.
        const bool plain = !name.empty() && name.size() <= 253 &&
                           name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
                               std::string::npos;
        if (!plain) {
            error = "'" + name + "' is no host name (letters, digits, dots and dashes)";
            return {};
        }
    }
    Owned<EVP_PKEY> key(EVP_RSA_gen(keyBits));
    Owned<X509> certificate(X509_new());
    if (!key || !certificate) {
        error = "cannot make a key: " + OpenSslReason();
        return {};
    }
    X509* cert = certificate.get();
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    // A random serial: a new certificate for the same names differs from
    // the old one for whoever compares them.
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear the serial encodes as a positive integer in at most 16 bytes; a first
    // byte of 0xFF becomes 0x7F.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert));
    BN_free(number);
    // Valid from an hour ago, so a desk whose clock runs somewhat slow accepts it at once. The end
    // is counted from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60 * 60);
    X509_time_adj_ex(X509_getm_notAfter(cert), request.days, 0, nullptr);
    // The key must be set before the extensions: the subject key identifier is a hash of it.
    X509_set_pubkey(cert, key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(request.names.front().c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    std::string alternatives;
    // Two names a.example and b.example give "DNS:a.example,DNS:b.example".
    for (const std::string& dns : request.names) alternatives += (alternatives.empty() ? "DNS:" : ",DNS:") + dns;
    const bool extended = AddExtension(cert, NID_basic_constraints, "critical,CA:FALSE") &&
                          AddExtension(cert, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
                          AddExtension(cert, NID_ext_key_usage, "serverAuth") &&
                          AddExtension(cert, NID_subject_key_identifier, "hash") &&
                          AddExtension(cert, NID_subject_alt_name, alternatives);
    // Signing comes last because the signature covers all fields and extensions set above.
    if (!extended || X509_sign(cert, key.get(), EVP_sha256()) == 0) {
        error = "cannot make the certificate: " + OpenSslReason();
        return {};
    }
    const std::string keyPem =
        Pem([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    const std::string certificatePem = Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
    if (keyPem.empty() || certificatePem.empty()) {
        error = "cannot write the certificate: " + OpenSslReason();
        return {};
    }
    // Run as root into the service's directory, the files go to the owner
    // of that directory: the service reads them as that user.
    struct stat directories[2] {};
    const struct stat* owners[2] = {nullptr, nullptr};
    const std::string* paths[2] = {&request.keyPath, &request.certificatePath};
    for (int i = 0; i < 2; ++i) {
        // A bare file name has no parent of its own; made absolute, it yields the working
        // directory.
        std::filesystem::path parent = std::filesystem::absolute(*paths[i]).parent_path();
        if (stat(parent.c_str(), &directories[i]) != 0) {
            error = "cannot write " + *paths[i] + ": " + parent.string() + ": " + std::strerror(errno);
            return {};
        }
        // Stays null unless root writes into another user's directory; WriteFile then leaves the
        // ownership alone.
        if (geteuid() == 0 && directories[i].st_uid != 0) owners[i] = &directories[i];
    }
    // Both paths are checked before either is written, so an existing certificate cannot end up
    // beside a new key. That is why WriteFile is told to replace below.
    if (!request.replace) {
        for (const std::string* path : paths) {
            if (access(path->c_str(), F_OK) == 0) {
                error = *path + " exists: not replaced (--force replaces it; the fingerprint the desks pin then changes)";
                return {};
            }
        }
    }
    if (!WriteFile(request.keyPath, keyPem, owners[0], true, error)) return {};
    if (!WriteFile(request.certificatePath, certificatePem, owners[1], true, error)) {
        unlink(request.keyPath.c_str());
        return {};
    }
    return Sha256Fingerprint(cert);
}

}  // namespace memotak

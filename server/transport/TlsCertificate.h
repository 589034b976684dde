// Certificates for `memotak-server tls-init`: a self-signed certificate and
// its key for the office's server, and the fingerprint that the installers
// pin.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

namespace memotak {

// SHA-256 of the certificate's DER form, upper-case hex pairs joined by
// colons.
std::string Sha256Fingerprint(X509* certificate);

struct SelfSignedRequest {
    std::vector<std::string> names;  // DNS names; the first is the subject's common name
    int days = 3650;
    std::string certificatePath;
    std::string keyPath;
    bool replace = false;            // overwrite files that exist
};

// Makes an RSA key and a certificate for the names, both written 0600 (into
// new files unless `replace`). When run as root into a directory of another
// user, the files are given to that user: the service reads them as the
// owner of its state directory. Returns the fingerprint; empty with the
// reason in `error` on failure, and no file left half written.
std::string MakeSelfSigned(const SelfSignedRequest& request, std::string& error);

}  // namespace memotak

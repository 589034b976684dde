// The machine's Root store of the test prefix: a test CA put in for the
// tests that need the server's certificate trusted, and taken out again.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <fstream>
#include <iterator>
#include <string>

// The bytes of a file, empty when it cannot be read.
inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Adds (or, with `add` false, removes) the DER certificate `der` to the
// LOCAL_MACHINE Root store. True when done.
inline bool ChangeMachineRoot(const std::string& der, bool add)
{
    const HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (store == nullptr) return false;
    bool done = false;
    PCCERT_CONTEXT added = nullptr;
    if (add) {
        done = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                                  reinterpret_cast<const BYTE*>(der.data()),
                                                  static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                  &added) != FALSE;
        if (added != nullptr) ::CertFreeCertificateContext(added);
    } else {
        const PCCERT_CONTEXT wanted = ::CertCreateCertificateContext(
            X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
        if (wanted != nullptr) {
            const PCCERT_CONTEXT found =
                ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
            // The store's delete frees the context it is given.
            done = found == nullptr || ::CertDeleteCertificateFromStore(found) != FALSE;
            ::CertFreeCertificateContext(wanted);
        }
    }
    ::CertCloseStore(store, 0);
    return done;
}

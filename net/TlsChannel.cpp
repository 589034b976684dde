#include "TlsChannel.h"

#include <wincrypt.h>
#include <process.h>

#include <cstdio>
#include <cstring>

#include "Fingerprint.h"
#include "Handles.h"

namespace {

inline void FreeCertificate(PCCERT_CONTEXT certificate) { ::CertFreeCertificateContext(certificate); }
inline void FreeChain(PCCERT_CHAIN_CONTEXT chain) { ::CertFreeCertificateChain(chain); }

using UniqueCertificate = UniqueHandle<PCCERT_CONTEXT, FreeCertificate>;
using UniqueChain = UniqueHandle<PCCERT_CHAIN_CONTEXT, FreeChain>;

// Schannel is asked for what the connection needs and nothing it would do
// on its own: no check of the server (done here), no client certificate.
constexpr ULONG requestFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                               ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                               ISC_REQ_MANUAL_CRED_VALIDATION;

// A token larger than this from Schannel is no handshake message of ours.
constexpr std::size_t maxTokenBytes = 65536;

std::string Hex(unsigned long value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", value);
    return text;
}

std::wstring Wide(const std::string& text)
{
    if (text.empty()) return {};
    const int length = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

// Chain errors that only say the certificate (or one above it) is out of
// its time; every other error makes it untrusted.
constexpr DWORD timeErrors = CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_CTL_IS_NOT_TIME_VALID;

// The verdict on the server's certificate `remote` by the chain `engine`
// builds for it: a chain to a trusted root, for a server, valid now, for
// the name `host`.
TlsFailure CheckChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT remote, const std::string& host)
{
    char serverUsage[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverUsage};
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT built = nullptr;
    if (!::CertGetCertificateChain(engine, remote, nullptr, remote->hCertStore, &chainPara, 0, nullptr, &built) ||
        built == nullptr) {
        return {TlsProblem::Untrusted, "No chain of certificates could be built for it."};
    }
    const UniqueChain chain(built);
    // Some Schannels' policy passes a chain that ends below any root, so
    // every error the chain itself carries refuses it.
    const DWORD chainErrors = chain.Get()->TrustStatus.dwErrorStatus;
    if ((chainErrors & ~timeErrors) != 0) return {TlsProblem::Untrusted, "The check of its chain said " + Hex(chainErrors) + "."};
    if (chainErrors != 0) return {TlsProblem::Expired, {}};

    std::wstring serverName = Wide(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbStruct = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = serverName.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS verdict{};
    verdict.cbSize = sizeof verdict;
    if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.Get(), &policy, &verdict)) {
        return {TlsProblem::Untrusted, "Its check could not be made."};
    }
    switch (static_cast<HRESULT>(verdict.dwError)) {
    case S_OK:
        return {};
    case CERT_E_CN_NO_MATCH:
        return {TlsProblem::WrongName, {}};
    case CERT_E_EXPIRED:
        return {TlsProblem::Expired, {}};
    default:
        return {TlsProblem::Untrusted, "The check of its chain said " + Hex(verdict.dwError) + "."};
    }
}

// The warm-up's certificate: self-signed, made once for this with
// `openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -days 36500
// -subj "/CN=Memotak chain engine warm-up" -outform DER`. No store trusts it
// and its key is gone; its chain is built only to have the engine made.
constexpr unsigned char warmUpCertificate[] = {
    0x30, 0x82, 0x01, 0xa5, 0x30, 0x82, 0x01, 0x4b, 0xa0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x14, 0x15,
    0x45, 0x81, 0x53, 0xaa, 0x67, 0x9c, 0x18, 0x10, 0x1a, 0x71, 0x23, 0x52, 0xf6, 0xe1, 0xdf, 0x56,
    0x16, 0x52, 0x23, 0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02, 0x30,
    0x27, 0x31, 0x25, 0x30, 0x23, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x1c, 0x4d, 0x65, 0x6d, 0x6f,
    0x74, 0x61, 0x6b, 0x20, 0x63, 0x68, 0x61, 0x69, 0x6e, 0x20, 0x65, 0x6e, 0x67, 0x69, 0x6e, 0x65,
    0x20, 0x77, 0x61, 0x72, 0x6d, 0x2d, 0x75, 0x70, 0x30, 0x20, 0x17, 0x0d, 0x32, 0x37, 0x30, 0x31,
    0x30, 0x33, 0x30, 0x33, 0x33, 0x37, 0x35, 0x39, 0x5a, 0x18, 0x0f, 0x32, 0x31, 0x32, 0x36, 0x31,
    0x32, 0x31, 0x30, 0x30, 0x33, 0x33, 0x37, 0x35, 0x39, 0x5a, 0x30, 0x27, 0x31, 0x25, 0x30, 0x23,
    0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x1c, 0x4d, 0x65, 0x6d, 0x6f, 0x74, 0x61, 0x6b, 0x20, 0x63,
    0x68, 0x61, 0x69, 0x6e, 0x20, 0x65, 0x6e, 0x67, 0x69, 0x6e, 0x65, 0x20, 0x77, 0x61, 0x72, 0x6d,
    0x2d, 0x75, 0x70, 0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04, 0x27, 0x6f,
    0x2e, 0x79, 0x3b, 0xfe, 0xdf, 0x52, 0x08, 0x42, 0xa9, 0xc5, 0x71, 0x62, 0x67, 0xda, 0x43, 0xff,
    0x43, 0x13, 0x18, 0x26, 0x8c, 0x42, 0xc4, 0xf0, 0xc0, 0x8a, 0xcd, 0x25, 0xe7, 0x71, 0x8e, 0x23,
    0x22, 0xcd, 0xba, 0x5e, 0xab, 0xf4, 0x00, 0xed, 0xda, 0xd2, 0xb0, 0x5d, 0xc2, 0xce, 0xeb, 0x7a,
    0x9f, 0x0a, 0x49, 0x8f, 0xa0, 0x3c, 0xf5, 0x14, 0x88, 0x49, 0xf5, 0xf4, 0x03, 0xcb, 0xa3, 0x53,
    0x30, 0x51, 0x30, 0x1d, 0x06, 0x03, 0x55, 0x1d, 0x0e, 0x04, 0x16, 0x04, 0x14, 0x82, 0x4d, 0xda,
    0x77, 0xfc, 0x67, 0xfd, 0x21, 0x9b, 0x45, 0x26, 0x5b, 0x3b, 0xef, 0x41, 0xf0, 0x92, 0x47, 0x73,
    0x5b, 0x30, 0x1f, 0x06, 0x03, 0x55, 0x1d, 0x23, 0x04, 0x18, 0x30, 0x16, 0x80, 0x14, 0x82, 0x4d,
    0xda, 0x77, 0xfc, 0x67, 0xfd, 0x21, 0x9b, 0x45, 0x26, 0x5b, 0x3b, 0xef, 0x41, 0xf0, 0x92, 0x47,
    0x73, 0x5b, 0x30, 0x0f, 0x06, 0x03, 0x55, 0x1d, 0x13, 0x01, 0x01, 0xff, 0x04, 0x05, 0x30, 0x03,
    0x01, 0x01, 0xff, 0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02, 0x03,
    0x48, 0x00, 0x30, 0x45, 0x02, 0x21, 0x00, 0xa4, 0x05, 0xc6, 0xcf, 0x66, 0x6f, 0xe4, 0x52, 0x6a,
    0x3d, 0x3b, 0x61, 0xbc, 0x32, 0x61, 0x9b, 0x54, 0x09, 0x90, 0x9e, 0x27, 0xa7, 0x25, 0xae, 0xe6,
    0xaa, 0x1a, 0x84, 0xc4, 0x28, 0x05, 0xb0, 0x02, 0x20, 0x72, 0x20, 0x4c, 0x00, 0x9b, 0xd0, 0x01,
    0x95, 0x26, 0x0b, 0xe4, 0x85, 0x9e, 0xcd, 0x5c, 0xbb, 0x73, 0x72, 0x70, 0x9e, 0x46, 0x07, 0x7d,
    0xf2, 0xd9, 0x82, 0x8c, 0x84, 0x98, 0x3e, 0x0c, 0xcf,
};

// The warm-up's thread while it may run, and whether one has been started
// this run: touched by the user-interface thread alone.
UniqueKernelObject warmUpThread;
bool warmUpStarted = false;

}  // namespace

void CTrustWarmUp::Start()
{
    if (warmUpStarted) return;
    warmUpStarted = true;
    const std::uintptr_t thread = ::_beginthreadex(nullptr, 0, Run, nullptr, 0, nullptr);
    if (thread != 0) warmUpThread.Reset(reinterpret_cast<HANDLE>(thread));
}

void CTrustWarmUp::Await()
{
    if (!warmUpThread) return;
    ::WaitForSingleObject(warmUpThread, INFINITE);
    warmUpThread.Reset();
}

CTrustWarmUp::~CTrustWarmUp()
{
    Await();
}

unsigned __stdcall CTrustWarmUp::Run(void*)
{
    const UniqueCertificate certificate(
        ::CertCreateCertificateContext(X509_ASN_ENCODING, warmUpCertificate, sizeof warmUpCertificate));
    if (!certificate) return 0;
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    // Nothing from the network (no URL of the certificate, no root from
    // Windows Update): the chain is only the occasion to make the engine.
    const DWORD flags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE;
    PCCERT_CHAIN_CONTEXT built = nullptr;
    if (::CertGetCertificateChain(HCCE_LOCAL_MACHINE, certificate.Get(), nullptr, nullptr, &chainPara, flags, nullptr,
                                  &built) &&
        built != nullptr) {
        ::CertFreeCertificateChain(built);
    }
    return 0;
}

std::string DescribeTlsFailure(const TlsFailure& failure, std::string_view host)
{
    const std::string server(host);
    std::string what;
    switch (failure.problem) {
    case TlsProblem::None:
        return {};
    case TlsProblem::Untrusted:
        what = "its certificate is not trusted (it does not lead to a certificate authority that this computer "
               "trusts)";
        break;
    case TlsProblem::WrongName:
        what = "its certificate is not made out to the name \"" + server + "\"";
        break;
    case TlsProblem::Expired:
        what = "its certificate has expired (or is not valid yet)";
        break;
    case TlsProblem::PinMismatch:
        what = "its certificate is not the one this computer is set to expect (ServerCertificate)";
        break;
    case TlsProblem::BadPin:
        what = "the expected certificate's fingerprint in the settings (ServerCertificate) is not a SHA-256 "
               "fingerprint of 64 hex digits";
        break;
    case TlsProblem::Handshake:
        what = "no encrypted connection came about; the server may not offer encryption";
        break;
    }
    std::string text = "Memotak refused the encrypted connection to the server \"" + server + "\": " + what + ".";
    if (!failure.detail.empty()) text += "\n\n" + failure.detail;
    text += "\n\nNothing has been sent to it. Memotak goes on trying; ask your administrator.";
    return text;
}

bool CTlsChannel::Fail(TlsProblem problem, std::string detail)
{
    failure_ = TlsFailure{problem, std::move(detail)};
    established_ = false;
    return false;
}

void CTlsChannel::Reset()
{
    context_.Reset();
    credentials_.Reset();
    output_.clear();
    host_.clear();
    pin_.clear();
    sizes_ = {};
    failure_ = {};
    established_ = false;
    handshakeCalls_ = 0;
    plainBegin_ = plainEnd_ = cipherBegin_ = end_ = 0;
}

bool CTlsChannel::Start(const std::string& host, const std::string& pin)
{
    Reset();
    host_ = host;
    pin_ = pin;
    // A pin that names no certificate must not fall back to the trust
    // store: it refuses before anything is asked of the server.
    if (!pin_.empty() && !ParseFingerprint(pin_)) return Fail(TlsProblem::BadPin, {});

    SCHANNEL_CRED settings{};
    settings.dwVersion = SCHANNEL_CRED_VERSION;
    settings.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    TimeStamp expiry{};
    char package[] = UNISP_NAME_A;
    const SECURITY_STATUS acquired = ::AcquireCredentialsHandleA(
        nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &settings, nullptr, nullptr, credentials_.Out(), &expiry);
    if (acquired != SEC_E_OK) return Fail(TlsProblem::Handshake, "Schannel refused its credentials: " + Hex(acquired));
    credentials_.Adopt();

    SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out{SECBUFFER_VERSION, 1, &token};
    ULONG attributes = 0;
    const SECURITY_STATUS status =
        ::InitializeSecurityContextA(credentials_.Get(), nullptr, host_.data(), requestFlags, 0, 0, nullptr, 0,
                                     context_.Out(), &out, &attributes, &expiry);
    if (status != SEC_I_CONTINUE_NEEDED) {
        TakeToken(token);
        return Fail(TlsProblem::Handshake, "Schannel could not begin the handshake: " + Hex(status));
    }
    context_.Adopt();
    ++handshakeCalls_;
    return TakeToken(token);
}

bool CTlsChannel::TakeToken(SecBuffer& token)
{
    if (token.pvBuffer == nullptr) return true;
    const bool fits = token.cbBuffer <= maxTokenBytes && output_.size() + token.cbBuffer <= 2 * maxTokenBytes;
    if (fits) output_.append(static_cast<const char*>(token.pvBuffer), token.cbBuffer);
    ::FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
    return fits || Fail(TlsProblem::Handshake, "Schannel made a handshake message too large to send");
}

std::string CTlsChannel::TakeOutput()
{
    return std::exchange(output_, std::string());
}

std::span<char> CTlsChannel::FreeSpace()
{
    // Decrypted bytes not yet taken stay where they are: the bytes behind
    // them go nowhere until they have been taken.
    if (plainBegin_ == plainEnd_ && cipherBegin_ != 0) {
        const std::size_t waiting = end_ - cipherBegin_;
        std::memmove(buffer_, buffer_ + cipherBegin_, waiting);
        plainBegin_ = plainEnd_ = cipherBegin_ = 0;
        end_ = waiting;
    }
    return {buffer_ + end_, capacity - end_};
}

void CTlsChannel::Commit(std::size_t count)
{
    end_ += count <= capacity - end_ ? count : capacity - end_;
}

CTlsChannel::Step CTlsChannel::Handshake()
{
    if (!context_) return Step::Failed;
    if (established_) return Step::Established;
    // Each pass takes at least one byte of what was received, or waits for
    // more: the loop ends within the bytes one read brought.
    while (cipherBegin_ < end_) {
        if (++handshakeCalls_ > maxHandshakeCalls) {
            Fail(TlsProblem::Handshake, "The server's handshake did not end.");
            return Step::Failed;
        }
        const std::size_t offered = end_ - cipherBegin_;
        SecBuffer in[2] = {{static_cast<ULONG>(offered), SECBUFFER_TOKEN, buffer_ + cipherBegin_},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
        SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &token};
        ULONG attributes = 0;
        TimeStamp expiry{};
        const SECURITY_STATUS status =
            ::InitializeSecurityContextA(credentials_.Get(), context_.Get(), host_.data(), requestFlags, 0, 0,
                                         &inDesc, 0, nullptr, &outDesc, &attributes, &expiry);
        if (!TakeToken(token)) return Step::Failed;
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            --handshakeCalls_;  // nothing was taken: the record is not whole yet
            if (cipherBegin_ == 0 && end_ == capacity) {
                Fail(TlsProblem::Handshake, "The server sent a handshake record larger than any allowed.");
                return Step::Failed;
            }
            return Step::NeedMore;
        }
        if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED && status != SEC_I_INCOMPLETE_CREDENTIALS) {
            Fail(TlsProblem::Handshake, "Schannel refused the server's handshake: " + Hex(status));
            return Step::Failed;
        }
        // What Schannel left over is the start of the next record.
        std::size_t left = 0;
        if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer <= offered) left = in[1].cbBuffer;
        cipherBegin_ = end_ - left;
        if (status == SEC_E_OK) {
            if (!CheckServer()) return Step::Failed;
            established_ = true;
            return Step::Established;
        }
        // The server asked for a certificate of ours: there is none, and
        // Schannel goes on without it when asked again with the same bytes.
        if (status == SEC_I_INCOMPLETE_CREDENTIALS) cipherBegin_ = end_ - offered;
    }
    return Step::NeedMore;
}

bool CTlsChannel::CheckServer()
{
    PCCERT_CONTEXT remote = nullptr;
    if (::QueryContextAttributesA(context_.Get(), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote) != SEC_E_OK ||
        remote == nullptr) {
        return Fail(TlsProblem::Untrusted, "The server showed no certificate.");
    }
    const UniqueCertificate certificate(remote);
    if (::QueryContextAttributesA(context_.Get(), SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK ||
        sizes_.cbMaximumMessage == 0) {
        return Fail(TlsProblem::Handshake, "Schannel gave no record sizes.");
    }

    if (!pin_.empty()) {
        // Pinned: this very certificate, trusted by the store or not.
        Sha256Digest digest{};
        DWORD size = static_cast<DWORD>(digest.size());
        if (!::CryptHashCertificate2(L"SHA256", 0, nullptr, remote->pbCertEncoded, remote->cbCertEncoded,
                                     digest.data(), &size) ||
            size != digest.size()) {
            return Fail(TlsProblem::PinMismatch, "Its fingerprint could not be computed.");
        }
        if (digest != *ParseFingerprint(pin_)) {
            return Fail(TlsProblem::PinMismatch,
                        "The server's certificate has the SHA-256 fingerprint " + FormatFingerprint(digest) + ".");
        }
        if (::CertVerifyTimeValidity(nullptr, remote->pCertInfo) != 0) return Fail(TlsProblem::Expired, {});
        return true;
    }

    // Not pinned: a chain to a root of the machine's store, built by the
    // machine's own chain engine, which follows changes to the store (under
    // Wine, the store as the process first read it). An engine made per
    // connection would read the whole store each time: ten times the cost.
    // Made ready as the program started, unless that is still under way.
    CTrustWarmUp::Await();
    TlsFailure verdict = CheckChain(HCCE_LOCAL_MACHINE, remote, host_);
    if (verdict.problem != TlsProblem::None) return Fail(verdict.problem, std::move(verdict.detail));
    return true;
}

CTlsChannel::Read CTlsChannel::TakePlaintext(std::size_t most)
{
    for (;;) {
        if (plainBegin_ < plainEnd_) {
            const std::size_t count = plainEnd_ - plainBegin_ < most ? plainEnd_ - plainBegin_ : most;
            const std::string_view data(buffer_ + plainBegin_, count);
            plainBegin_ += count;
            return {Read::Kind::Data, data};
        }
        plainBegin_ = plainEnd_ = 0;
        if (!established_) return {Read::Kind::Failed, {}};
        if (cipherBegin_ == end_) return {Read::Kind::NeedMore, {}};

        char* const first = buffer_ + cipherBegin_;
        char* const last = buffer_ + end_;
        SecBuffer buffers[4] = {{static_cast<ULONG>(end_ - cipherBegin_), SECBUFFER_DATA, first},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = ::DecryptMessage(context_.Get(), &desc, 0, nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            if (cipherBegin_ == 0 && end_ == capacity) {
                Fail(TlsProblem::Handshake, "The server sent a record larger than any allowed.");
                return {Read::Kind::Failed, {}};
            }
            return {Read::Kind::NeedMore, {}};
        }
        if (status == SEC_I_CONTEXT_EXPIRED) return {Read::Kind::Closed, {}};
        if (status != SEC_E_OK) {
            // A renegotiation among them: the server's identity is checked
            // once, so it is not asked to change.
            Fail(TlsProblem::Handshake, "Schannel refused a record of the server: " + Hex(status));
            return {Read::Kind::Failed, {}};
        }
        const SecBuffer* data = nullptr;
        const SecBuffer* extra = nullptr;
        for (const SecBuffer& buffer : buffers) {
            if (buffer.BufferType == SECBUFFER_DATA) data = &buffer;
            if (buffer.BufferType == SECBUFFER_EXTRA) extra = &buffer;
        }
        // The record is decrypted in place: what Schannel points at must
        // lie within the bytes it was given.
        const auto within = [&](const SecBuffer* buffer) {
            const char* const at = static_cast<const char*>(buffer->pvBuffer);
            return at >= first && at <= last && buffer->cbBuffer <= static_cast<std::size_t>(last - at);
        };
        if ((data != nullptr && data->cbBuffer > 0 && !within(data)) ||
            (extra != nullptr && extra->cbBuffer > static_cast<std::size_t>(last - first))) {
            Fail(TlsProblem::Handshake, "Schannel pointed outside the record it decrypted.");
            return {Read::Kind::Failed, {}};
        }
        cipherBegin_ = extra != nullptr ? end_ - extra->cbBuffer : end_;
        // A record without data is the server's closing alert on a
        // Schannel that says so only this way.
        if (data == nullptr || data->cbBuffer == 0) return {Read::Kind::Closed, {}};
        plainBegin_ = static_cast<std::size_t>(static_cast<const char*>(data->pvBuffer) - buffer_);
        plainEnd_ = plainBegin_ + data->cbBuffer;
    }
}

std::optional<std::string> CTlsChannel::Encrypt(std::string_view plain)
{
    if (!established_) return std::nullopt;
    std::string records;
    while (!plain.empty()) {
        const std::size_t count = plain.size() < sizes_.cbMaximumMessage ? plain.size() : sizes_.cbMaximumMessage;
        std::string record(sizes_.cbHeader + count + sizes_.cbTrailer, '\0');
        std::memcpy(record.data() + sizes_.cbHeader, plain.data(), count);
        SecBuffer buffers[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                                {static_cast<ULONG>(count), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
                                {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + count},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        if (::EncryptMessage(context_.Get(), 0, &desc, 0) != SEC_E_OK) return std::nullopt;
        const std::size_t length = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
        if (length > record.size()) return std::nullopt;
        record.resize(length);
        records += record;
        plain.remove_prefix(count);
    }
    return records;
}

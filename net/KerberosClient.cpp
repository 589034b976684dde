#include "KerberosClient.h"

#include <process.h>

#include <utility>

#include "TlsChannel.h"

namespace {

constexpr UINT steppedMessage = WM_APP + 0x111;

// Kerberos proper, not Negotiate: the server speaks Kerberos alone, and
// Negotiate could fall back to NTLM, which it cannot take.
char packageName[] = "Kerberos";
// The server proves itself too: its answer must carry the service's key.
constexpr ULONG requestFlags = ISC_REQ_MUTUAL_AUTH;
// A package that claims a larger token than this is not believed: a ticket
// of a user in very many groups stays far below it.
constexpr ULONG maxTokenBytes = 256 * 1024;

}  // namespace

struct CKerberosClient::Job {
    std::string principal;
    UniqueCredentials credentials;
    UniqueSecurityContext context;
    ULONG maxToken = 0;
    std::vector<std::uint8_t> input;
    Result result;
    // Where the thread posts its end, and which step it was.
    HWND window = nullptr;
    WPARAM step = 0;

    // One step, on the step's thread.
    void Work()
    {
        result = Result{};
        if (!credentials) {
            PSecPkgInfoA info = nullptr;
            const SECURITY_STATUS queried = ::QuerySecurityPackageInfoA(packageName, &info);
            if (queried != SEC_E_OK || info == nullptr) {
                result.status = queried != SEC_E_OK ? queried : SEC_E_SECPKG_NOT_FOUND;
                result.credentials = true;
                return;
            }
            maxToken = info->cbMaxToken < maxTokenBytes ? info->cbMaxToken : maxTokenBytes;
            ::FreeContextBuffer(info);
            TimeStamp expiry{};
            // The logged-on user's own credentials: no name, no password.
            const SECURITY_STATUS acquired = ::AcquireCredentialsHandleA(
                nullptr, packageName, SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr, nullptr, credentials.Out(), &expiry);
            if (acquired != SEC_E_OK) {
                result.status = acquired;
                result.credentials = true;
                return;
            }
            credentials.Adopt();
        }
        // The token goes into a buffer of the package's own largest size:
        // not every SSPI allocates one when asked to.
        std::vector<std::uint8_t> output(maxToken);
        SecBuffer out{maxToken, SECBUFFER_TOKEN, output.data()};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
        SecBuffer in{static_cast<ULONG>(input.size()), SECBUFFER_TOKEN, input.data()};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &in};
        ULONG attributes = 0;
        TimeStamp expiry{};
        const bool first = !context;
        SECURITY_STATUS status = ::InitializeSecurityContextA(
            credentials.Get(), first ? nullptr : context.Get(), principal.data(), requestFlags, 0,
            SECURITY_NATIVE_DREP, first ? nullptr : &inDesc, 0, context.Out(), &outDesc, &attributes, &expiry);
        if (status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE) {
            const bool more = status == SEC_I_COMPLETE_AND_CONTINUE;
            if (first) context.Adopt();
            status = ::CompleteAuthToken(context.Get(), &outDesc);
            if (status == SEC_E_OK && more) status = SEC_I_CONTINUE_NEEDED;
        } else if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) {
            context.Adopt();
        }
        input.clear();
        result.status = status;
        if ((status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) && out.cbBuffer <= maxToken) {
            output.resize(out.cbBuffer);
            result.token = std::move(output);
        }
    }
};

CKerberosClient::CKerberosClient(std::function<void(const Result&)> onStep) : onStep_(std::move(onStep))
{
}

CKerberosClient::~CKerberosClient()
{
    Reset();
}

void CKerberosClient::Reset()
{
    // A step under way keeps its own share of the job and ends on its own.
    job_.reset();
    running_ = false;
}

bool CKerberosClient::Start(const std::string& principal)
{
    Reset();
    job_ = std::make_shared<Job>();
    job_->principal = principal;
    return Run();
}

bool CKerberosClient::Continue(std::vector<std::uint8_t> token)
{
    if (!job_ || running_ || !job_->context) return false;
    job_->input = std::move(token);
    return Run();
}

unsigned __stdcall CKerberosClient::StepThread(void* parameter)
{
    // The thread's own share of the job: it outlives the client's when the
    // client has let the step go.
    const std::unique_ptr<std::shared_ptr<Job>> held(static_cast<std::shared_ptr<Job>*>(parameter));
    Job& job = **held;
    job.Work();
    ::PostMessageA(job.window, steppedMessage, job.step, 0);
    return 0;
}

bool CKerberosClient::Run()
{
    if (GetSafeHwnd() == nullptr &&
        !CreateEx(0, AfxRegisterWndClass(0), "", WS_POPUP, 0, 0, 0, 0, HWND_MESSAGE, nullptr)) {
        return false;
    }
    job_->window = GetSafeHwnd();
    job_->step = ++stepNumber_;
    auto share = std::make_unique<std::shared_ptr<Job>>(job_);
    const std::uintptr_t thread = ::_beginthreadex(nullptr, 0, StepThread, share.get(), 0, nullptr);
    if (thread == 0) return false;
    share.release();
    // Never waited for: the handle goes now, the thread runs on.
    ::CloseHandle(reinterpret_cast<HANDLE>(thread));
    running_ = true;
    return true;
}

LRESULT CKerberosClient::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != steppedMessage) return CWnd::WindowProc(message, wParam, lParam);
    if (job_ && running_ && wParam == stepNumber_) {
        running_ = false;
        const Result result = std::move(job_->result);
        onStep_(result);
    }
    return 0;
}

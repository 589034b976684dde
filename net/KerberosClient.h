// CKerberosClient: the client's side of a Kerberos authentication through
// SSPI's "Kerberos" package, with the logged-on user's own credentials and
// no prompt, to a service principal ("memotak/server.example").
//
// Each step (the first token, the answer to the server's token) runs on a
// thread of its own: a step may have to fetch a service ticket from a
// domain controller, and one that does not answer holds the call for tens
// of seconds, which the user-interface thread must not wait for. The thread
// posts its end to a hidden window of the client, so the result is taken on
// the user-interface thread.
//
// What a step works on (the credentials, the context, the tokens) lives in
// a job that the step's thread shares with the client. The client never
// waits for a thread: Reset (and the destructor) leave a step under way to
// end in its own time, and its thread, the job's last owner then, releases
// the handles. At most one step runs per client at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Wnd.h"

class CKerberosClient : private CWnd {
public:
    struct Result {
        // SEC_E_OK (done: the server has proved itself, or needs nothing
        // more), SEC_I_CONTINUE_NEEDED (`token` for the server, whose answer
        // goes to Continue), or the failure.
        long status = 0;
        // True when the failure came from taking the user's credentials
        // (no ticket), not from the context.
        bool credentials = false;
        std::vector<std::uint8_t> token;
    };

    // `onStep` runs on the user-interface thread with each step's result.
    explicit CKerberosClient(std::function<void(const Result&)> onStep);
    ~CKerberosClient() override;
    CKerberosClient(const CKerberosClient&) = delete;
    CKerberosClient& operator=(const CKerberosClient&) = delete;

    // Starts an authentication to `principal`: the first token. False when
    // the step cannot even start (no thread, no window).
    bool Start(const std::string& principal);
    // The server's token of the present authentication goes in; the next
    // step's result comes through onStep. False when no authentication is
    // waiting for one.
    bool Continue(std::vector<std::uint8_t> token);
    // Forgets the authentication; a step under way ends unheard.
    void Reset();
    // True while a step runs.
    bool Busy() const { return running_; }

private:
    struct Job;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    bool Run();
    static unsigned __stdcall StepThread(void* parameter);

    const std::function<void(const Result&)> onStep_;
    std::shared_ptr<Job> job_;
    bool running_ = false;
    // Tells this step's end from that of an abandoned one.
    WPARAM stepNumber_ = 0;
};

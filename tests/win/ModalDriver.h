// Drives a window that runs its own modal loop: every 20 ms, from inside
// that loop, the next step is tried; a step that returns true is done and
// the driver goes on to the following one. The test checks `Done()` once
// the modal run has returned. A step that waits in vain for 10 s ends
// every modal run, so that a failing test fails instead of hanging.
#pragma once

#include <windows.h>

#include "Dialog.h"
#include "Wnd.h"

#include <functional>
#include <string>
#include <string_view>
#include <map>
#include <utility>
#include <vector>

class ModalDriver {
public:
    using Step = std::function<bool()>;

    explicit ModalDriver(std::vector<Step> steps) : steps_(std::move(steps)), timer_(::SetTimer(nullptr, 0, 20, &Tick))
    {
        Drivers()[timer_] = this;
    }
    ~ModalDriver()
    {
        ::KillTimer(nullptr, timer_);
        Drivers().erase(timer_);
    }
    ModalDriver(const ModalDriver&) = delete;
    ModalDriver& operator=(const ModalDriver&) = delete;

    bool Done() const { return next_ == steps_.size(); }
    size_t StepsDone() const { return next_; }

private:
    static std::map<UINT_PTR, ModalDriver*>& Drivers()
    {
        static std::map<UINT_PTR, ModalDriver*> drivers;
        return drivers;
    }

    static void CALLBACK Tick(HWND, UINT, UINT_PTR timer, DWORD)
    {
        const auto found = Drivers().find(timer);
        if (found == Drivers().end()) return;
        ModalDriver& driver = *found->second;
        // A step may run a modal loop of its own, whose ticks must not
        // start the same step again.
        if (driver.busy_ || driver.Done()) return;
        if (::GetTickCount64() - driver.lastProgress_ > 10000) {
            CDialog::EndEveryModalRun(IDABORT);
            return;
        }
        driver.busy_ = true;
        if (driver.steps_[driver.next_]()) {
            ++driver.next_;
            driver.lastProgress_ = ::GetTickCount64();
        }
        driver.busy_ = false;
    }

    std::vector<Step> steps_;
    size_t next_ = 0;
    bool busy_ = false;
    ULONGLONG lastProgress_ = ::GetTickCount64();
    UINT_PTR timer_;
};

// The top-level windows of this thread.
inline BOOL CALLBACK CollectThreadWindow(HWND window, LPARAM list)
{
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    return TRUE;
}

inline std::vector<HWND> ThreadWindows()
{
    std::vector<HWND> windows;
    ::EnumThreadWindows(::GetCurrentThreadId(), &CollectThreadWindow, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

// The visible window of this thread whose object is a `Dialog`, or null.
template <class Dialog>
Dialog* FindOpenDialog()
{
    for (HWND window : ThreadWindows()) {
        auto* dialog = dynamic_cast<Dialog*>(CWnd::FromHandlePermanent(window));
        if (dialog != nullptr && ::IsWindowVisible(window)) return dialog;
    }
    return nullptr;
}

// The thread's visible message box.
inline HWND FindMessageBox()
{
    for (HWND window : ThreadWindows()) {
        if (IsMessageBox(window)) return window;
    }
    return nullptr;
}

// A message box's text (its static control 0xFFFF).
inline std::string MessageBoxText(HWND box)
{
    char text[1024] = {};
    ::GetWindowTextA(::GetDlgItem(box, 0xFFFF), text, sizeof text);
    return text;
}

#include "NoteTimings.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "BenchmarkClock.h"

namespace {

using benchmark_clock::Ms;
using benchmark_clock::Now;

constexpr int singleSamples = 10;

// Handles whatever waits (sent and posted messages, input, repaints, due
// timers) until nothing does.
void PumpUntilIdle(const NoteProgram& program)
{
    MSG message;
    while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            ::PostQuitMessage(static_cast<int>(message.wParam));
            return;
        }
        program.dispatch(message);
    }
}

// The processor time this process has used, user and kernel, in ms. It
// leaves out the waits for the wineserver and the X server, whose speed
// changes with the machine's load; their own work is the same for both
// programs as long as both ask the same of them (the counts say so).
double ProcessorMs()
{
    FILETIME created, exited, kernel, user;
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto ticks = [](const FILETIME& time) {
        return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 10000.0;  // 100 ns units
}

struct Timing {
    double ms;
    double processorMs;
};

// One batch of notes, timed from the first message to the idle queue.
Timing TimedNotes(const NoteProgram& program, int first, int count)
{
    const double processorStart = ProcessorMs();
    const LONGLONG start = Now();
    program.showMessages(first, count);
    PumpUntilIdle(program);
    return {Ms(start, Now()), ProcessorMs() - processorStart};
}

void Clear(const NoteProgram& program)
{
    program.removeAllNotes();
    PumpUntilIdle(program);
}

// Milliseconds since Windows made this process.
double MsSinceProcessCreation()
{
    FILETIME created, exited, kernel, user, now;
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    ::GetSystemTimeAsFileTime(&now);
    const auto ticks = [](const FILETIME& time) {
        return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return static_cast<double>(ticks(now) - ticks(created)) / 10000.0;  // 100 ns units
}

// ------------------------------------------------------------ counts

struct Counts {
    long messages = 0;  // every message that reaches a window, sent or posted
    long paints = 0;    // WM_PAINT
    long frames = 0;    // WM_NCPAINT
    long erases = 0;    // WM_ERASEBKGND
    long colours = 0;   // WM_CTLCOLOR*
    long activations = 0;  // WM_ACTIVATE that activates
    long deactivations = 0;  // WM_ACTIVATE that deactivates
    long focus = 0;     // WM_SETFOCUS
    long placements = 0;   // WM_WINDOWPOSCHANGING
    long sizes = 0;     // WM_SIZE
    long moves = 0;     // WM_MOVE
    long timers = 0;    // WM_TIMER
};
Counts counts;

void Count(UINT message, WPARAM wParam)
{
    ++counts.messages;
    switch (message) {
    case WM_PAINT: ++counts.paints; break;
    case WM_NCPAINT: ++counts.frames; break;
    case WM_ERASEBKGND: ++counts.erases; break;
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORSCROLLBAR: ++counts.colours; break;
    case WM_ACTIVATE: ++(LOWORD(wParam) == WA_INACTIVE ? counts.deactivations : counts.activations); break;
    case WM_SETFOCUS: ++counts.focus; break;
    case WM_WINDOWPOSCHANGING: ++counts.placements; break;
    case WM_SIZE: ++counts.sizes; break;
    case WM_MOVE: ++counts.moves; break;
    case WM_TIMER: ++counts.timers; break;
    default: break;
    }
}

LRESULT CALLBACK SentHook(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HC_ACTION) {
        const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
        Count(sent->message, sent->wParam);
    }
    return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK PostedHook(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HC_ACTION && wParam == PM_REMOVE) {
        const auto* posted = reinterpret_cast<const MSG*>(lParam);
        Count(posted->message, posted->wParam);
    }
    return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

int RunCounts(const NoteProgram& program)
{
    const DWORD thread = ::GetCurrentThreadId();
    const HHOOK sent = ::SetWindowsHookExA(WH_CALLWNDPROC, &SentHook, nullptr, thread);
    const HHOOK posted = ::SetWindowsHookExA(WH_GETMESSAGE, &PostedHook, nullptr, thread);
    if (sent == nullptr || posted == nullptr) {
        std::printf("no message hooks\n");
        return 1;
    }
    counts = Counts{};
    program.showMessages(0, burstNotes);
    PumpUntilIdle(program);
    const Counts burst = counts;
    ::UnhookWindowsHookEx(sent);
    ::UnhookWindowsHookEx(posted);
    static constexpr struct {
        const char* name;
        long Counts::*total;
    } rows[] = {
        {"messages", &Counts::messages},
        {"WM_PAINT", &Counts::paints},
        {"WM_NCPAINT", &Counts::frames},
        {"WM_ERASEBKGND", &Counts::erases},
        {"WM_CTLCOLOR", &Counts::colours},
        {"activations", &Counts::activations},
        {"deactivations", &Counts::deactivations},
        {"WM_SETFOCUS", &Counts::focus},
        {"WM_WINDOWPOSCHANGING", &Counts::placements},
        {"WM_SIZE", &Counts::sizes},
        {"WM_MOVE", &Counts::moves},
        {"WM_TIMER", &Counts::timers},
    };
    for (const auto& row : rows) {
        std::printf("count %s %.2f\n", row.name, static_cast<double>(burst.*row.total) / burstNotes);
    }
    Clear(program);
    return 0;
}

// The `index`th word after the program's name on the command line (from 0).
std::string_view Argument(int index)
{
    std::string_view line = ::GetCommandLineA();
    const bool quoted = !line.empty() && line.front() == '"';
    const size_t nameEnd = quoted ? line.find('"', 1) : line.find(' ');
    line.remove_prefix(nameEnd == std::string_view::npos ? line.size() : nameEnd + 1);
    for (;;) {
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        const std::string_view word = line.substr(0, line.find(' '));
        if (index-- == 0) return word;
        line.remove_prefix(word.size());
        if (line.empty()) return {};
    }
}

std::string_view Mode()
{
    return Argument(0);
}

// Milliseconds since 1970 on the wall clock, which the script that watches
// the display shares.
double WallMs()
{
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    const ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<double>(ticks - 116444736000000000ULL) / 10000.0;
}

// The shown modes: the notes are made as in the others, and then the
// program goes on running its message loop, as a program does, while the
// script watches the display for the notes' windows; it ends once the file
// named on the command line exists (or after 30 s).
int RunShown(const NoteProgram& program, int count)
{
    const std::string flag(Argument(1));
    std::printf("shown_start %.3f\n", WallMs());
    std::fflush(stdout);
    program.showMessages(0, count);
    PumpUntilIdle(program);
    std::printf("shown_idle %.3f\n", WallMs());
    std::fflush(stdout);
    const ULONGLONG until = ::GetTickCount64() + 30000;
    while (::GetTickCount64() < until && (flag.empty() || ::GetFileAttributesA(flag.c_str()) == INVALID_FILE_ATTRIBUTES)) {
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        PumpUntilIdle(program);
    }
    Clear(program);
    return 0;
}

}  // namespace

const char* BenchmarkSender(int index)
{
    static const char* const senders[] = {"mjones", "asmith", "tkline", "reception", "jsmith"};
    return senders[index % 5];
}

void BenchmarkMessageText(int index, char* text, int size)
{
    static const char* const lines[] = {
        "Can you check the printer on the second floor?",
        "Lunch at one?",
        "The meeting moved to room 4.",
        "Mr Hale called twice this morning and asks you to ring him back before noon.",
        "Parcel for you at the front desk.",
    };
    // One to four lines, so some notes scroll and some do not.
    int written = std::snprintf(text, static_cast<size_t>(size), "Message %d: %s", index + 1, lines[index % 5]);
    for (int extra = 0; extra < index % 4 && written < size; ++extra) {
        written += std::snprintf(text + written, static_cast<size_t>(size - written), "\r\n%s",
                                 lines[(index + extra + 1) % 5]);
    }
}

int RunNoteTimings(const NoteProgram& program)
{
    const std::string_view mode = Mode();
    if (mode == "startup") {
        program.showMessages(0, 1);
        PumpUntilIdle(program);
        std::printf("startup_ms %.3f\nstartup_cpu_ms %.3f\n", MsSinceProcessCreation(), ProcessorMs());
        return 0;
    }
    if (mode == "single") {
        // The processor clock counts in steps of 10 ms or so: the notes'
        // share is given once, over all of them.
        double processorMs = 0;
        for (int sample = 0; sample < singleSamples; ++sample) {
            const Timing timing = TimedNotes(program, sample, 1);
            std::printf("single_ms %.3f\n", timing.ms);
            processorMs += timing.processorMs;
            Clear(program);
        }
        std::printf("single_cpu_ms %.3f\n", processorMs / singleSamples);
        return 0;
    }
    if (mode == "burst") {
        // One per process: a log-on's burst meets a program just started.
        const Timing timing = TimedNotes(program, 0, burstNotes);
        std::printf("burst_ms %.3f\nburst_cpu_ms %.3f\n", timing.ms, timing.processorMs);
        Clear(program);
        return 0;
    }
    if (mode == "counts") return RunCounts(program);
    if (mode == "burst-shown") return RunShown(program, burstNotes);
    if (mode == "single-shown") return RunShown(program, 1);
    std::printf("usage: single | burst | startup | counts | burst-shown FLAG | single-shown FLAG\n");
    return 2;
}

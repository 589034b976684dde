// The timing run shared by the note benchmark (note_burst_benchmark.exe,
// the program's own classes) and its baseline (raw_note_baseline.exe, the
// same note written straight on Win32): one measuring instrument, so that
// the two differ only in how they make a note. Plain Win32 and the C run
// time, nothing of the class library. Run both with
// tests/win/run_note_benchmark.sh.
//
// Modes (the first argument of either program); each prints one line per
// sample, "<name> <milliseconds>", which the script takes medians of, and
// beside it the processor time the process used for it ("<name>_cpu"):
//   single    10 times: one message shown as a note, until the program's
//             message queue has nothing left to do (painted, placed,
//             activated); the notes are then destroyed
//   burst     once: 85 messages shown as notes in one go, as one read of
//             the log-on replay hands them over, until the queue is idle
//   startup   once: from the process's creation (as Windows records it) to
//             its first note shown and the queue idle; then the program ends
//   counts    one burst with message hooks in place: messages, repaints,
//             activations and placements per note ("count <what> <per note>")
//   burst-shown FLAG, single-shown FLAG
//             the burst, or one note, as the user sees it: "shown_start"
//             and "shown_idle" give the wall clock (ms since 1970) before
//             the first message and once the queue is idle; the program
//             then runs its message loop until the file FLAG exists, while
//             tests/win/run_note_benchmark.sh watches the display for the
//             notes' windows
#pragma once

#include <windows.h>

// What the program under measurement offers the run.
struct NoteProgram {
    // Shows the benchmark's messages `first` to `first + count - 1` (see
    // BenchmarkMessageText; message i has the id i + 1) as notes, the way
    // the program shows messages that arrive in one read.
    void (*showMessages)(int first, int count);
    // Destroys every note.
    void (*removeAllNotes)();
    // One step of the program's message loop.
    void (*dispatch)(MSG& message);
};

// The burst: a morning's inbox, replayed at log-on.
inline constexpr int burstNotes = 85;

// The benchmark's messages: ids from 1, senders and texts of a few words to
// a few lines (CR LF breaks), the same for both programs.
const char* BenchmarkSender(int index);
void BenchmarkMessageText(int index, char* text, int size);

// Runs the mode that the command line names (see above) against the
// program; the process's exit code.
int RunNoteTimings(const NoteProgram& program);

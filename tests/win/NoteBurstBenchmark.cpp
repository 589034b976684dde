// note_burst_benchmark: how long the program's notes take to appear, one
// at a time and in a burst of 85 (a morning's inbox replayed at log-on),
// and how long a program of the class library takes from its start to its
// first note, each beside raw_note_baseline.exe doing the same straight on
// Win32. A timed harness, not a test: it prints, and asserts nothing. Run
// both with tests/win/run_note_benchmark.sh.
//
// The messages take the road of the real program from the connection's
// read on: the frames of one read are cut by a frame assembler like the
// connection's, parsed by `CServerSocket::HandleFrame` and handed to an
// owner that does what the main window does with them (`HasNote`, then
// `CNoteList::ShowNewNote`). The application object and the framework's
// WinMain start the program, as they start Memotak.exe.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "FrameAssembler.h"
#include "Message.h"
#include "NoteList.h"
#include "NoteTimings.h"
#include "Protocol.h"
#include "ServerEvents.h"
#include "ServerSocket.h"
#include "WinApp.h"
#include "Wnd.h"

namespace {

// The main window's part in the road of a message.
class NoteOwner : public IServerEvents {
public:
    // Set once the list exists: it needs the connection, which needs this.
    CNoteList* notes = nullptr;

    void OnMessageReceived(const Message& message) override
    {
        if (!notes->HasNote(message.id)) notes->ShowNewNote(message);
    }
    void OnServerError(const CString&) override {}
    void OnReadFailed() override {}
    void OnSecureConnectionRefused(const CString&) override {}
};

// The connection, its notes and their owner, for the whole run. A
// connection that is up, as far as the notes can tell. The bytes of a read
// are cut by a frame assembler like the connection's own.
struct Road {
    NoteOwner owner;
    CServerSocket connection{&owner};
    CNoteList notes{connection};
    wire::FrameAssembler<65536> receiveBuffer;
    Road()
    {
        owner.notes = &notes;
        connection.connected = 1;
    }
};
Road* road = nullptr;

// The frames of one read, as the server sends them.
std::string ReadOf(int first, int count)
{
    std::string bytes;
    for (int index = first; index < first + count; ++index) {
        char text[512];
        BenchmarkMessageText(index, text, sizeof text);
        bytes += wire::BuildMessageFrame(wire::Timestamp{2002, 5, 17, 8, 30, index % 60, true}, BenchmarkSender(index),
                                         index + 1, text);
    }
    return bytes;
}

void ShowMessages(int first, int count)
{
    const std::string bytes = ReadOf(first, count);
    wire::FrameAssembler<65536>& buffer = road->receiveBuffer;
    const std::span<char> room = buffer.FreeSpace();
    const size_t taken = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), taken);
    buffer.Commit(taken);
    while (const std::optional<std::string_view> frame = buffer.TakeFrame()) road->connection.HandleFrame(*frame);
}

void RemoveAllNotes()
{
    road->notes.RemoveAllNotes();
}

void Dispatch(MSG& message)
{
    AfxDispatchMessage(message);
}

class CBenchmarkApp : public CWinApp {
public:
    BOOL InitInstance() override
    {
        Road run;
        road = &run;
        exitCode_ = RunNoteTimings(NoteProgram{&ShowMessages, &RemoveAllNotes, &Dispatch});
        road = nullptr;
        return FALSE;
    }
    int ExitInstance() override { return exitCode_; }

private:
    int exitCode_ = 0;
};

CBenchmarkApp theApp;

}  // namespace

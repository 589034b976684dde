// compose_fill_benchmark: how long the compose dialog takes to show a list of
// 1,000 users, beside a bare loop of CBEM_INSERTITEMA calls into the same
// control, and what an idle note does on its 200 ms tick. A timed harness,
// not a test: it prints, and asserts nothing. Run it under the test bed with
// tests/win/run_compose_benchmark.sh.
//
// For each of the repetitions it opens a CComposeDlg with a connection that
// is not connected and, from inside the dialog's modal loop:
//   reply-to-full   from the moment the connection is handed the list (as
//                   a USRLIST reply hands it) until the list holds 1,000
//                   entries: the connection tells the waiting dialog at
//                   once, so there is no wait for a timer any more;
//   fill            the same call timed alone (telling the dialog, parsing,
//                   inserting, WM_SETREDRAW): the like-with-like figure for
//                   the ratio;
//   bare loop       after CB_RESETCONTENT on that same control (1016), 1,000
//                   CBEM_INSERTITEMA calls with the same texts and images,
//                   nothing else around them: the baseline.
// Parsing alone (the dialog's line reading without the control) is timed
// too, outside the dialog, and so are the bare loop into a fresh hidden
// ComboBoxEx32 and 1,000 CB_INSERTSTRING into a plain ComboBox, to tell the
// control's own cost.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "BenchmarkClock.h"
#include "ComposeDlg.h"
#include "ModalDriver.h"
#include "NoteDlg.h"
#include "NoteList.h"
#include "Protocol.h"
#include "ServerSocket.h"
#include "WinTestSupport.h"

namespace {

using benchmark_clock::Ms;
using benchmark_clock::Now;

constexpr int kUsers = 1000;
constexpr int kRepetitions = 15;
constexpr double kTimerTickMs = 25.0;

double Median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double Max(const std::vector<double>& values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// 1,000 users as a USRLIST reply lists them: "S    name", names of 8 to 20
// characters, statuses 0..2 mixed.
struct UserList {
    std::vector<std::string> names;
    std::vector<int> statuses;
    std::string text;
};

UserList MakeUserList()
{
    UserList list;
    unsigned seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    for (int i = 1; i <= kUsers; ++i) {
        char base[16];
        std::snprintf(base, sizeof base, "user%04d", i);
        std::string name = base;
        const size_t length = 8 + next() % 13;  // 8..20
        while (name.size() < length) name += static_cast<char>('a' + next() % 26);
        const int status = static_cast<int>(next() % 3);
        list.names.push_back(name);
        list.statuses.push_back(status);
        list.text += std::to_string(status) + "    " + name + "\n";
    }
    return list;
}

// ------------------------------------------------------------ compose fill

struct ComposeSample {
    double replyToFullMs = -1;
    double fillTickMs = -1;
    double bareMs = -1;
    double bareNoRedrawMs = -1;
    int selected = -1;
};

// CBEM_INSERTITEMA 1,000 times at explicit positions, as the dialog does.
double BareInsertLoop(HWND combo, const UserList& users, bool withoutRedraw)
{
    ::SendMessageA(combo, CB_RESETCONTENT, 0, 0);
    const LONGLONG start = Now();
    if (withoutRedraw) ::SendMessageA(combo, WM_SETREDRAW, FALSE, 0);
    for (int i = 0; i < kUsers; ++i) {
        COMBOBOXEXITEMA item{};
        item.mask = CBEIF_TEXT | CBEIF_IMAGE | CBEIF_SELECTEDIMAGE;
        item.iItem = i;
        item.pszText = const_cast<char*>(users.names[static_cast<size_t>(i)].c_str());
        item.iImage = item.iSelectedImage = users.statuses[static_cast<size_t>(i)];
        ::SendMessageA(combo, CBEM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
    }
    if (withoutRedraw) {
        ::SendMessageA(combo, WM_SETREDRAW, TRUE, 0);
        ::InvalidateRect(combo, nullptr, TRUE);
    }
    const LONGLONG end = Now();
    if (::SendMessageA(combo, CB_GETCOUNT, 0, 0) != kUsers) return -1;
    return Ms(start, end);
}

// The same loop into a fresh ComboBoxEx32 of the template's styles, hidden,
// with an image list of the three status icons.
double FreshControlLoop(const UserList& users, DWORD extraStyle, const char* className)
{
    const HWND host = ::CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 300, 300, nullptr, nullptr, nullptr, nullptr);
    const HWND combo = ::CreateWindowExA(0, className, "", WS_CHILD | WS_VSCROLL | CBS_DROPDOWNLIST | extraStyle,
                                         0, 0, 200, 200, host, reinterpret_cast<HMENU>(1016), nullptr, nullptr);
    const HIMAGELIST images = ImageList_Create(16, 16, ILC_COLOR8, 3, 3);
    for (const UINT icon : {IDI_STATUS0, IDI_STATUS1, IDI_STATUS2}) {
        ImageList_AddIcon(images, ::LoadIconA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(icon)));
    }
    double ms = -1;
    if (std::string_view(className) == WC_COMBOBOXEXA) {
        ::SendMessageA(combo, CBEM_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(images));
        ms = BareInsertLoop(combo, users, false);
    } else {
        const LONGLONG start = Now();
        for (int i = 0; i < kUsers; ++i) {
            ::SendMessageA(combo, CB_INSERTSTRING, static_cast<WPARAM>(i),
                           reinterpret_cast<LPARAM>(users.names[static_cast<size_t>(i)].c_str()));
        }
        ms = Ms(start, Now());
    }
    ::DestroyWindow(host);
    ImageList_Destroy(images);
    return ms;
}

ComposeSample RunComposeOnce(const UserList& users)
{
    ComposeSample sample;
    CServerSocket connection;  // never connected: the request is refused
    CComposeDlg dialog;
    dialog.serverSocket = &connection;
    dialog.presetTo = users.names[kUsers / 2];
    ModalDriver driver({
        [&] {
            if (dialog.GetSafeHwnd() == nullptr || !::IsWindowVisible(dialog.GetSafeHwnd())) return false;
            const LONGLONG delivered = Now();
            connection.DeliverUserList(users.text);
            const LONGLONG filled = Now();
            if (dialog.RecipientList().GetCount() != kUsers) return true;
            sample.replyToFullMs = Ms(delivered, filled);
            sample.fillTickMs = sample.replyToFullMs;
            sample.selected = dialog.RecipientList().GetCurSel();
            sample.bareMs = BareInsertLoop(dialog.RecipientList().GetSafeHwnd(), users, false);
            sample.bareNoRedrawMs = BareInsertLoop(dialog.RecipientList().GetSafeHwnd(), users, true);
            dialog.PostMessage(WM_COMMAND, IDCANCEL);
            return true;
        },
    });
    dialog.DoModal();
    if (!driver.Done()) std::printf("  repetition did not finish (%zu of 2 steps)\n", driver.StepsDone());
    return sample;
}

// The dialog's way of reading the list, without the control.
double ParseOnly(const UserList& users)
{
    const LONGLONG start = Now();
    CString list = users.text;
    std::string line;
    size_t total = 0;
    while (wire::PopLine(list.Str(), line)) {
        total += static_cast<size_t>(wire::UserListStatus(line)) + wire::UserListName(line).size();
    }
    const LONGLONG end = Now();
    if (total == 0) std::printf("  (nothing parsed)\n");
    return Ms(start, end);
}

// ------------------------------------------------------------ idle note

struct NoteProbe {
    WNDPROC original = nullptr;
    int ticks = 0;
    int otherMessages = 0;
    std::vector<double> tickMs;
};
NoteProbe noteProbe;

LRESULT CALLBACK NoteProbeProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    const bool connectionTick = message == WM_TIMER && wParam == CNoteDlg::connectionTimerId;
    const LONGLONG start = connectionTick ? Now() : 0;
    const LRESULT result = ::CallWindowProcA(noteProbe.original, window, message, wParam, lParam);
    if (connectionTick) {
        ++noteProbe.ticks;
        noteProbe.tickMs.push_back(Ms(start, Now()));
    } else {
        ++noteProbe.otherMessages;
    }
    return result;
}

bool ButtonEnabled(const CNoteDlg& note, int id)
{
    return ::IsWindowEnabled(note.GetDlgItem(id)) != FALSE;
}

// A note whose connection's state holds: its tick must leave the buttons
// alone. The buttons are set against the mirrored state by hand; any
// EnableWindow from a tick would put them back, and shows.
void IdleNote()
{
    CServerSocket connection;
    connection.connected = 1;  // the state the note mirrors; nothing else runs
    CNoteList notes{connection};
    Message message;
    message.id = 1;
    message.sender = "mjones";
    message.text = "Idle.";
    CNoteDlg& note = notes.ShowNewNote(message);
    PumpFor(300);
    noteProbe = NoteProbe{};
    noteProbe.original = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrA(note.GetSafeHwnd(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&NoteProbeProcedure)));

    // Connected, mirror says connected: disable the buttons behind its back.
    ::EnableWindow(note.GetDlgItem(IDC_NOTE_REPLY), FALSE);
    ::EnableWindow(note.GetDlgItem(IDC_NOTE_DELETE), FALSE);
    PumpUntil([] { return noteProbe.ticks >= 20; }, 10000);
    const int steadyTicks = noteProbe.ticks;
    const int steadyOther = noteProbe.otherMessages;
    const bool untouched = !ButtonEnabled(note, IDC_NOTE_REPLY) && !ButtonEnabled(note, IDC_NOTE_DELETE);
    const double medianTick = Median(noteProbe.tickMs);
    const double maxTick = Max(noteProbe.tickMs);

    // A change is mirrored on the next tick: the drop disables, and after
    // that (buttons enabled by hand) 20 more ticks leave them enabled.
    ::EnableWindow(note.GetDlgItem(IDC_NOTE_REPLY), TRUE);
    ::EnableWindow(note.GetDlgItem(IDC_NOTE_DELETE), TRUE);
    connection.connected = 0;
    const int before = noteProbe.ticks;
    PumpUntil([&] { return noteProbe.ticks > before; }, 2000);
    const bool dropMirrored = !ButtonEnabled(note, IDC_NOTE_REPLY) && !ButtonEnabled(note, IDC_NOTE_DELETE);
    ::EnableWindow(note.GetDlgItem(IDC_NOTE_REPLY), TRUE);
    ::EnableWindow(note.GetDlgItem(IDC_NOTE_DELETE), TRUE);
    const int afterDrop = noteProbe.ticks;
    PumpUntil([&] { return noteProbe.ticks >= afterDrop + 20; }, 10000);
    const bool untouchedAfterDrop = ButtonEnabled(note, IDC_NOTE_REPLY) && ButtonEnabled(note, IDC_NOTE_DELETE);

    ::SetWindowLongPtrA(note.GetSafeHwnd(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(noteProbe.original));

    std::printf("\nidle note (connection state held, timer 40 every 200 ms):\n");
    std::printf("  %d ticks, %d other messages to the note meanwhile\n", steadyTicks, steadyOther);
    std::printf("  tick handler: median %.4f ms, max %.4f ms\n", medianTick, maxTick);
    std::printf("  buttons set against the mirror by hand stayed so over the ticks: %s\n",
                untouched ? "yes (no EnableWindow from the tick)" : "NO (the tick touched them)");
    std::printf("  a drop is mirrored on the next tick: %s; 20 ticks after it leave the buttons alone: %s\n",
                dropMirrored ? "yes" : "NO", untouchedAfterDrop ? "yes" : "NO");
}

}  // namespace

int main()
{
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES | ICC_USEREX_CLASSES};
    ::InitCommonControlsEx(&controls);
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);

    const UserList users = MakeUserList();
    std::printf("compose dialog fill: %d users (%zu bytes), %d repetitions, medians\n", kUsers, users.text.size(),
                kRepetitions);

    std::vector<double> replyToFull, fillTick, bare, bareNoRedraw, parse;
    bool selectedRight = true;
    for (int r = 0; r < kRepetitions; ++r) {
        const ComposeSample s = RunComposeOnce(users);
        if (s.replyToFullMs < 0 || s.bareMs < 0 || s.bareNoRedrawMs < 0) continue;
        replyToFull.push_back(s.replyToFullMs);
        fillTick.push_back(s.fillTickMs);
        bare.push_back(s.bareMs);
        bareNoRedraw.push_back(s.bareNoRedrawMs);
        selectedRight = selectedRight && s.selected == kUsers / 2;
        parse.push_back(ParseOnly(users));
    }
    if (replyToFull.empty()) {
        std::printf("no repetition finished\n");
        return 1;
    }
    const double a = Median(replyToFull), fill = Median(fillTick), b = Median(bare);
    const double bNoRedraw = Median(bareNoRedraw);
    std::printf("  (a)  reply to full list (list handed to the connection -> 1,000 entries; no timer):\n"
                "         median %.2f ms, max %.2f ms\n", a, Max(replyToFull));
    std::printf("  (a') fill alone (the connection telling the waiting dialog):      median %.2f ms, max %.2f ms\n",
                fill, Max(fillTick));
    std::printf("  (b)  bare loop, 1,000 CBEM_INSERTITEMA into control 1016:         median %.2f ms\n", b);
    std::printf("  (b') the same between WM_SETREDRAW FALSE/TRUE:                    median %.2f ms\n", bNoRedraw);
    std::printf("       parsing alone (PopLine, status, name; no control):           median %.3f ms\n",
                Median(parse));
    std::printf("  ratio fill / bare loop (a')/(b): %.2f\n", fill / b);
    std::printf("  ratio reply to full / bare loop (a)/(b): %.2f\n", a / b);
    std::printf("  preset recipient selected: %s\n", selectedRight ? "yes" : "NO");
    std::printf("  within one timer tick (%.0f ms) after the reply: (a) median %s, max %s; fill alone %s\n",
                kTimerTickMs, a < kTimerTickMs ? "yes" : "no", Max(replyToFull) < kTimerTickMs ? "yes" : "no",
                fill < kTimerTickMs ? "yes" : "no");

    {
        std::vector<double> freshEx, freshPlain;
        for (int r = 0; r < kRepetitions; ++r) {
            freshEx.push_back(FreshControlLoop(users, 0, WC_COMBOBOXEXA));
            freshPlain.push_back(FreshControlLoop(users, 0, WC_COMBOBOXA));
        }
        std::printf("  (b'') fresh hidden ComboBoxEx32: %.2f ms; plain ComboBox CB_INSERTSTRING: %.2f ms\n", Median(freshEx), Median(freshPlain));
    }
    IdleNote();
    return 0;
}

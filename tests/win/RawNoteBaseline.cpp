// raw_note_baseline: the baseline of the note benchmark. The program's note
// written straight on Win32 in plain C++, without the class library: the
// same template (134) with the same four icons, the same cascade placement,
// the same 200 ms timer mirroring the connection's state into the reply and
// delete buttons, the same resize handling of the text, the same paper
// colours, hiding on minimise and a drag handle that moves the note. It
// links only the program's resources. Built with the Windows tests; its
// stripped size is also the baseline of the program's size. Run it with
// tests/win/run_note_benchmark.sh.
#include <windows.h>
#include <commctrl.h>

#include <memory>
#include <string>
#include <vector>

#include "NoteTimings.h"
#include "resource.h"

namespace {

constexpr UINT_PTR connectionTimerId = 40;
constexpr UINT connectionTimerPeriod = 200;
constexpr int grabOffset = 10;
constexpr COLORREF paper = RGB(255, 255, 175);
constexpr COLORREF ink = RGB(0, 0, 200);

// The state the notes mirror: a connection that stays up.
int connected = 1;

struct RawNote {
    int id = 0;
    std::string sender;
    std::string text;
    int connectedMirror = 1;
    HWND window = nullptr;
    HBRUSH paperBrush = ::CreateSolidBrush(paper);
    ~RawNote()
    {
        if (window != nullptr) ::DestroyWindow(window);
        ::DeleteObject(paperBrush);
    }
};

std::vector<std::unique_ptr<RawNote>> notes;
int cascadeCount = 0;
WNDPROC buttonProcedure = nullptr;

RawNote* NoteOf(HWND window)
{
    return reinterpret_cast<RawNote*>(::GetWindowLongPtrA(window, DWLP_USER));
}

// The hand button: while the left button is held on it, the note follows
// the cursor.
LRESULT CALLBACK DragHandleProcedure(HWND handle, UINT message, WPARAM wParam, LPARAM lParam)
{
    const LRESULT result = ::CallWindowProcA(buttonProcedure, handle, message, wParam, lParam);
    if (message == WM_MOUSEMOVE && (wParam & MK_LBUTTON) != 0) {
        POINT point{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
        ::ClientToScreen(handle, &point);
        const HWND note = ::GetParent(handle);
        WINDOWPLACEMENT placement{sizeof placement};
        ::GetWindowPlacement(note, &placement);
        RECT& rect = placement.rcNormalPosition;
        const LONG width = rect.right - rect.left;
        const LONG height = rect.bottom - rect.top;
        rect.left = point.x - grabOffset;
        rect.top = point.y - grabOffset;
        rect.right = rect.left + width;
        rect.bottom = rect.top + height;
        ::SetWindowPlacement(note, &placement);
    }
    return result;
}

void SetButtonIcon(HWND note, int controlId, UINT iconId)
{
    const HICON icon = ::LoadIconA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(iconId));
    ::SendDlgItemMessageA(note, controlId, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(icon));
}

void InitNote(HWND window, RawNote& note)
{
    note.window = window;
    ::SetWindowLongPtrA(window, DWLP_USER, reinterpret_cast<LONG_PTR>(&note));
    if (++cascadeCount > 100) cascadeCount = 0;
    WINDOWPLACEMENT placement{sizeof placement};
    ::GetWindowPlacement(window, &placement);
    RECT& rect = placement.rcNormalPosition;
    ::OffsetRect(&rect, (cascadeCount / 15) * 30, (cascadeCount % 15) * 25);
    ::SetWindowPlacement(window, &placement);  // shows the note, activated
    ::SetDlgItemTextA(window, IDC_NOTE_TEXT, note.text.c_str());
    ::SetTimer(window, connectionTimerId, connectionTimerPeriod, nullptr);
    ::SetWindowTextA(window, "A Memotak");
    SetButtonIcon(window, IDC_NOTE_DELETE, IDI_DELETE);
    SetButtonIcon(window, IDC_NOTE_REPLY, IDI_REPLY);
    SetButtonIcon(window, IDC_NOTE_HIDE, IDI_HIDE);
    SetButtonIcon(window, IDC_DRAG, IDI_DRAGHAND);
    const HWND handle = ::GetDlgItem(window, IDC_DRAG);
    buttonProcedure = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrA(handle, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DragHandleProcedure)));
}

void StretchText(HWND window, int clientWidth, int clientHeight)
{
    const HWND text = ::GetDlgItem(window, IDC_NOTE_TEXT);
    if (text == nullptr) return;
    RECT rect;
    ::GetWindowRect(text, &rect);
    ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&rect), 2);
    ::MoveWindow(text, rect.left, rect.top, clientWidth - rect.left, clientHeight - rect.top, TRUE);
}

INT_PTR CALLBACK NoteProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        InitNote(window, *reinterpret_cast<RawNote*>(lParam));
        return TRUE;
    case WM_TIMER:
        if (RawNote* note = NoteOf(window); note != nullptr && wParam == connectionTimerId &&
                                              note->connectedMirror != connected) {
            note->connectedMirror = connected;
            ::EnableWindow(::GetDlgItem(window, IDC_NOTE_REPLY), connected);
            ::EnableWindow(::GetDlgItem(window, IDC_NOTE_DELETE), connected);
        }
        return FALSE;
    case WM_SIZE:
        if (wParam == SIZE_MINIMIZED) {
            ::ShowWindow(window, SW_HIDE);
            return TRUE;
        }
        StretchText(window, LOWORD(lParam), HIWORD(lParam));
        return FALSE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDC_NOTE_HIDE || LOWORD(wParam) == IDCANCEL) ::ShowWindow(window, SW_MINIMIZE);
        return TRUE;
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
        if (RawNote* note = NoteOf(window); note != nullptr) {
            ::SetBkColor(reinterpret_cast<HDC>(wParam), paper);
            ::SetTextColor(reinterpret_cast<HDC>(wParam), ink);
            return reinterpret_cast<INT_PTR>(note->paperBrush);
        }
        return FALSE;
    default:
        return FALSE;
    }
}

void ShowMessages(int first, int count)
{
    for (int index = first; index < first + count; ++index) {
        auto note = std::make_unique<RawNote>();
        char text[512];
        BenchmarkMessageText(index, text, sizeof text);
        note->id = index + 1;
        note->sender = BenchmarkSender(index);
        note->text = text;
        RawNote& made = *notes.emplace_back(std::move(note));
        ::CreateDialogParamA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_NOTE), nullptr, &NoteProcedure,
                             reinterpret_cast<LPARAM>(&made));
        ::ShowWindow(made.window, SW_SHOWNA);
        ::UpdateWindow(made.window);
    }
}

void RemoveAllNotes()
{
    notes.clear();
}

void Dispatch(MSG& message)
{
    if (message.message >= WM_KEYFIRST && message.message <= WM_KEYLAST &&
        ::IsDialogMessageA(::GetAncestor(message.hwnd, GA_ROOT), &message)) {
        return;
    }
    ::TranslateMessage(&message);
    ::DispatchMessageA(&message);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES | ICC_USEREX_CLASSES};
    ::InitCommonControlsEx(&controls);
    return RunNoteTimings(NoteProgram{&ShowMessages, &RemoveAllNotes, &Dispatch});
}

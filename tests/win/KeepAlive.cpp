// wine_keepalive: a Windows program that does nothing for as long as it runs.
//
// The test bed starts it once before the Wine tests. While it lives, the
// wineserver and Wine's helper processes (services, explorer with the
// notification area) stay up, so each test starts quickly and none of them
// inherits a test's output pipes.
//
// It owns one 1 x 1 window far off-screen that is never shown, prints
// "ready" on its standard output once that window exists, and then waits in
// its message loop until it is killed or its window gets WM_CLOSE.
#include <windows.h>

namespace {

constexpr char className[] = "MemotakWineKeepAlive";

LRESULT CALLBACK KeepAliveProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

void SayReady()
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return;
    static constexpr char readyText[] = "ready\n";
    DWORD written = 0;
    WriteFile(out, readyText, sizeof readyText - 1, &written, nullptr);
    FlushFileBuffers(out);
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = KeepAliveProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = className;
    if (RegisterClassA(&windowClass) == 0)
        return 1;

    // A tool window stays out of any task bar; it is never shown.
    HWND window = CreateWindowExA(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, className, "wine_keepalive",
                                  WS_POPUP, -32000, -32000, 1, 1, nullptr, nullptr, instance, nullptr);
    if (window == nullptr)
        return 1;

    SayReady();

    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return static_cast<int>(message.wParam);
}

#include "IconLocation.h"

#include <cstring>

namespace {

// The shell's NOTIFYICONIDENTIFIER.
struct IconIdentifier {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    GUID guidItem;
};

using GetRectFunction = HRESULT(WINAPI*)(const IconIdentifier*, RECT*);

GetRectFunction FindGetRect()
{
    const HMODULE shell = ::GetModuleHandleA("shell32.dll");
    if (shell == nullptr) return nullptr;
    return reinterpret_cast<GetRectFunction>(
        reinterpret_cast<void*>(::GetProcAddress(shell, "Shell_NotifyIconGetRect")));
}

}  // namespace

std::optional<RECT> ShellIconRect(HWND window, UINT iconId)
{
    static const GetRectFunction getRect = FindGetRect();
    if (getRect == nullptr || window == nullptr) return std::nullopt;
    IconIdentifier identifier{};
    identifier.cbSize = sizeof identifier;
    identifier.hWnd = window;
    identifier.uID = iconId;
    RECT rect{};
    // An icon the shell has but does not show (in the overflow, a host that
    // does not say) comes back empty.
    if (FAILED(getRect(&identifier, &rect)) || rect.right <= rect.left || rect.bottom <= rect.top) {
        return std::nullopt;
    }
    return rect;
}

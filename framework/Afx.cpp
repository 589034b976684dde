#include "Afx.h"

#include "WinApp.h"
#include "Wnd.h"

HINSTANCE AfxGetInstanceHandle()
{
    return ::GetModuleHandleA(nullptr);
}

const CString& AfxGetAppName()
{
    static const CString name = [] {
        char path[MAX_PATH * 4] = {};
        ::GetModuleFileNameA(nullptr, path, sizeof path - 1);
        std::string_view file = path;
        if (const auto slash = file.find_last_of("\\/"); slash != std::string_view::npos) file.remove_prefix(slash + 1);
        if (const auto dot = file.find_last_of('.'); dot != std::string_view::npos) file = file.substr(0, dot);
        return CString(file);
    }();
    return name;
}

CWnd* AfxGetMainWnd()
{
    CWinApp* app = AfxGetApp();
    return app != nullptr ? app->m_pMainWnd : nullptr;
}

HWND AfxGetDefaultOwner()
{
    const HWND active = ::GetActiveWindow();
    if (active != nullptr && CWnd::FromHandlePermanent(active) != nullptr) return active;
    CWnd* main = AfxGetMainWnd();
    return main != nullptr ? main->m_hWnd : nullptr;
}

int AfxMessageBox(const char* text, UINT type)
{
    if ((type & MB_ICONMASK) == 0 && (type & MB_TYPEMASK) == MB_OK) type |= MB_ICONEXCLAMATION;
    return ::MessageBoxA(AfxGetDefaultOwner(), text, AfxGetAppName(), type);
}

int AfxMessageBox(UINT stringId, UINT type)
{
    return AfxMessageBox(AfxLoadString(stringId), type);
}

CString AfxLoadString(UINT stringId)
{
    // With a buffer length of 0 LoadStringW hands out a pointer to the
    // resource itself, so a string of any length is read whole.
    const wchar_t* resource = nullptr;
    const int length = ::LoadStringW(AfxGetInstanceHandle(), stringId, reinterpret_cast<LPWSTR>(&resource), 0);
    if (length <= 0 || resource == nullptr) return {};
    const int bytes = ::WideCharToMultiByte(CP_ACP, 0, resource, length, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, resource, length, text.data(), bytes, nullptr, nullptr);
    return CString(std::move(text));
}

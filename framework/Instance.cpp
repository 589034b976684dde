#include "Instance.h"

#include <string_view>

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

// Owners of the Win32 handles that the program creates: each handle is
// released exactly once, by the destructor of the object that made it.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <utility>

template <class Handle, auto Release>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(Handle handle) : handle_(handle) {}
    ~UniqueHandle() { Reset(); }

    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        if (this != &other) Reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    Handle Get() const { return handle_; }
    operator Handle() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

    void Reset(Handle handle = nullptr)
    {
        if (handle_ != nullptr) Release(handle_);
        handle_ = handle;
    }

private:
    Handle handle_ = nullptr;
};

namespace handles {
inline void DeleteGdiObject(HGDIOBJ object) { ::DeleteObject(object); }
inline void DestroyMenu(HMENU menu) { ::DestroyMenu(menu); }
inline void CloseKey(HKEY key) { ::RegCloseKey(key); }
inline void DestroyImageList(HIMAGELIST list) { ::ImageList_Destroy(list); }
inline void CloseKernelObject(HANDLE object) { ::CloseHandle(object); }
}  // namespace handles

using UniqueMenu = UniqueHandle<HMENU, handles::DestroyMenu>;
using UniqueKey = UniqueHandle<HKEY, handles::CloseKey>;
// A thread, event or other kernel object (null when there is none).
using UniqueKernelObject = UniqueHandle<HANDLE, handles::CloseKernelObject>;

// A solid brush, made by the constructor and deleted by the destructor.
class CBrush {
public:
    explicit CBrush(COLORREF colour) : brush_(::CreateSolidBrush(colour)) {}
    operator HBRUSH() const { return brush_.Get(); }

private:
    UniqueHandle<HBRUSH, handles::DeleteGdiObject> brush_;
};

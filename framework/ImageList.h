// CImageList: owns one image list of the common controls (HIMAGELIST),
// destroyed with the object.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include "Handles.h"

class CImageList {
public:
    // A list of `width` x `height` images (ILC_ flags), with room for
    // `initial` images and growing by `grow`. FALSE when it cannot be made.
    BOOL Create(int width, int height, UINT flags, int initial, int grow);
    // Appends an icon; its index, or -1. The list keeps a copy of the icon.
    int Add(HICON icon);
    int GetImageCount() const;
    HIMAGELIST GetSafeHandle() const { return list_.Get(); }

private:
    UniqueHandle<HIMAGELIST, handles::DestroyImageList> list_;
};

/*
 * Forwards to the common controls' image list; before Create succeeds, Add returns -1 and the
 * count is 0.
 */
#include "ImageList.h"

BOOL CImageList::Create(int width, int height, UINT flags, int initial, int grow)
{
    list_.Reset(::ImageList_Create(width, height, flags, initial, grow));
    return list_ ? TRUE : FALSE;
}

int CImageList::Add(HICON icon)
{
    // Index -1 makes ImageList_ReplaceIcon append.
    return list_ ? ::ImageList_ReplaceIcon(list_, -1, icon) : -1;
}

int CImageList::GetImageCount() const
{
    return list_ ? ::ImageList_GetImageCount(list_) : 0;
}

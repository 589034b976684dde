/*
 * Wraps the extended combo box's messages: entries travel in a COMBOBOXEXITEMA whose mask names
 * the fields in use, while count, selection and reset use the ordinary CB_ messages. Nothing is
 * cached, so the control's window must exist when a method is called.
 */
#include "ComboBoxEx.h"

#include <string>

#include "ImageList.h"

int CComboBoxEx::InsertItem(int position, const char* text, int image, int selectedImage)
{
    COMBOBOXEXITEMA item{};
    item.mask = CBEIF_TEXT | CBEIF_IMAGE | CBEIF_SELECTEDIMAGE;
    item.iItem = position;
    // The structure's text pointer is not const because it also serves for reading back; inserting
    // does not write through it.
    item.pszText = const_cast<char*>(text);
    item.iImage = image;
    item.iSelectedImage = selectedImage;
    return static_cast<int>(SendMessage(CBEM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
}

HIMAGELIST CComboBoxEx::SetImageList(const CImageList& images)
{
    return reinterpret_cast<HIMAGELIST>(
        SendMessage(CBEM_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(images.GetSafeHandle())));
}

int CComboBoxEx::GetCount() const
{
    return static_cast<int>(::SendMessageA(GetSafeHwnd(), CB_GETCOUNT, 0, 0));
}

int CComboBoxEx::GetCurSel() const
{
    return static_cast<int>(::SendMessageA(GetSafeHwnd(), CB_GETCURSEL, 0, 0));
}

int CComboBoxEx::SetCurSel(int position)
{
    return static_cast<int>(SendMessage(CB_SETCURSEL, static_cast<WPARAM>(position)));
}

CString CComboBoxEx::GetItemText(int position) const
{
    // The control copies at most the buffer's size: grow until the text fits.
    for (size_t size = 256;; size *= 4) {
        std::string text(size, '\0');
        COMBOBOXEXITEMA item{};
        item.mask = CBEIF_TEXT;
        item.iItem = position;
        item.pszText = text.data();
        item.cchTextMax = static_cast<int>(size);
        if (!::SendMessageA(GetSafeHwnd(), CBEM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item))) return {};
        text.resize(std::char_traits<char>::length(text.c_str()));
        // A text that leaves no spare byte may have been cut, so it is read again with a larger
        // buffer: 254 characters are accepted at size 256, 255 lead to a second try with 1024. At
        // 1048576 bytes the result is returned as it is, which ends the loop.
        if (text.size() + 1 < size || size >= (1u << 20)) return CString(std::move(text));
    }
}

int CComboBoxEx::GetItemImage(int position) const
{
    COMBOBOXEXITEMA item{};
    item.mask = CBEIF_IMAGE;
    item.iItem = position;
    if (!::SendMessageA(GetSafeHwnd(), CBEM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item))) return -1;
    return item.iImage;
}

void CComboBoxEx::ResetContent()
{
    SendMessage(CB_RESETCONTENT);
}

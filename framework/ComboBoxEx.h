// CComboBoxEx: an extended combo box ("ComboBoxEx32"), whose entries carry
// a picture from an image list beside their text; usually a dialog
// template's control bound by DDX_Control.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include "String.h"
#include "Wnd.h"

class CImageList;

class CComboBoxEx : public CWnd {
public:
    // Inserts an entry at `position` (-1: at the end) with its text and the
    // images shown while it is not and while it is selected; the position
    // it got, or -1.
    int InsertItem(int position, const char* text, int image, int selectedImage);
    // The image list stays the caller's; returns the one it replaces.
    HIMAGELIST SetImageList(const CImageList& images);
    int GetCount() const;
    // The selected entry's position, or CB_ERR (-1) when none is selected.
    int GetCurSel() const;
    int SetCurSel(int position);
    // An entry's text; empty for a position without an entry.
    CString GetItemText(int position) const;
    // An entry's image, or -1 for a position without an entry.
    int GetItemImage(int position) const;
    void ResetContent();
};

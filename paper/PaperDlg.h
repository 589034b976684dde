// CPaperDlg: the base of the small pale-yellow windows (the notes, the
// compose dialog, the information dialog, the quick bar). Each owns a brush
// of the paper colour and answers every colour request, its own and its
// controls', with it and its ink.
#pragma once

#include "Dialog.h"
#include "Handles.h"
#include "Palette.h"

class CDragButton;

class CPaperDlg : public CMapped<CPaperDlg, CDialog> {
public:
    static const MessageEntries messageEntries;

    CPaperDlg(UINT templateId, CWnd* parent, COLORREF ink);

    // The paper brush every colour request is answered with.
    HBRUSH BackgroundBrush() const { return backgroundBrush_; }

protected:
    // The default colours first (their brush is dropped), then paper and ink.
    HBRUSH OnCtlColor(HDC dc, HWND control, UINT kind);

    // Shows an icon of the program's resources on an icon button.
    void SetButtonIcon(int controlId, UINT iconId);
    // Keeps a control's top-left corner and moves its right and bottom
    // edges to the client area's (the text area of a resized window).
    void StretchToClientCorner(int controlId, int clientWidth, int clientHeight);
    // The hand button of a window without a caption: its icon, and dragging
    // switched on.
    void ArmDragHandle(CDragButton& handle);

private:
    CBrush backgroundBrush_{palette::paper};
    COLORREF ink_;
};

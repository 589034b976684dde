// CDialog: a window made from a dialog template, modal (DoModal, ended by
// EndDialog) or modeless (Create, ended by DestroyWindow from its owner).
#pragma once

#include "DataExchange.h"
#include "Wnd.h"

// Whether `window` is a message box: a visible window of the dialog class
// ("#32770") that no object of the program owns (the program's own dialogs
// share the class).
bool IsMessageBox(HWND window);

class CDialog : public CMapped<CDialog, CWnd> {
public:
    static const MessageEntries messageEntries;

    explicit CDialog(UINT templateId, CWnd* parent = nullptr);
    ~CDialog() override;

    // Runs the dialog in a message loop of its own until EndDialog; returns
    // the value given to EndDialog, or -1 when the window cannot be made.
    virtual INT_PTR DoModal();
    // Makes a modeless dialog window; FALSE when it cannot be made.
    BOOL Create(UINT templateId, CWnd* parent = nullptr);
    void EndDialog(int result);
    // Ends every modal run under way, the innermost first, and closes the
    // message boxes of the thread: each returns `result` once its loop
    // comes round. For leaving the program from inside nested runs.
    static void EndEveryModalRun(int result);
    // The dialog's modal run has been ended and is coming to its end: a
    // handler still running inside it opens nothing more.
    bool IsModalRunEnding() const { return inModalLoop_ && modalEnded_; }
    // The user is at work in one of the program's modal windows: the
    // foreground window is a dialog of this thread's modal runs or one of
    // its message boxes.
    static bool ModalWindowHasKeyboard();
    // The lowest in the z-order of the windows that the program's plain
    // windows (the notes) never cover: the dialogs of the thread's modal
    // runs, its message boxes, and the shown dialogs that stand above the
    // others (the quick bar); null when none is shown.
    static HWND LowestWindowKeptUncovered();
    // Corrects a plain window's move in the z-order (its WM_WINDOWPOSCHANGING)
    // so that it stays below LowestWindowKeptUncovered.
    static void KeepBelowUncoveredWindows(HWND window, WINDOWPOS& position);

    // Moves data between the controls and the fields (DoDataExchange):
    // FALSE when a field fails validation; the user has then been told.
    BOOL UpdateData(BOOL saveAndValidate = TRUE);

    BOOL PreTranslateMessage(MSG* message) override;

    // The framework's behaviour, for handlers that build on it.
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    HBRUSH OnCtlColor(HDC dc, HWND control, UINT kind);

protected:
    virtual void DoDataExchange(CDataExchange*) {}
    // A small window that sits beside something the user needs to see (the
    // quick bar beside the tray icon) has the dialogs it owns centred over
    // the work area of its screen instead of over itself.
    virtual bool KeepsOwnedDialogsOffItself() const { return false; }
    // A modeless window that the plain windows never cover while it is
    // shown (the quick bar over the notes).
    virtual bool StaysAbovePlainWindows() const { return false; }

private:
    static INT_PTR CALLBACK DialogProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    BOOL InitDialog(HWND window);
    void CentreIfUnplaced(const RECT& createdAt);
    static bool KeepsDialogsOff(HWND owner);
    void RunModalLoop();
    void ReleaseModalOwner();

    UINT templateId_;
    CWnd* parent_;
    bool inModalLoop_ = false;
    bool modalEnded_ = false;
    int modalResult_ = -1;
    HWND disabledOwner_ = nullptr;  // the owner the modal run disabled
};

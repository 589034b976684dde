// CDialogMark: the dialog that a command has open. While the command runs
// (the message boxes it shows after its dialog included), the command given
// again brings that dialog forward instead of opening another one.
//
//     if (configuring_.BringForward()) return;
//     const CDialogMark::Hold held(configuring_);
//     MarkedDialog<CConfigDlg> dialog(configuring_, ...);
//     dialog.DoModal();
#pragma once

#include <windows.h>

#include <utility>

class CDialogMark {
public:
    CDialogMark() = default;
    CDialogMark(const CDialogMark&) = delete;
    CDialogMark& operator=(const CDialogMark&) = delete;

    // Brings the marked dialog to the foreground; false when the command
    // has none open.
    bool BringForward() const;
    // The dialog's window, once it is made (MarkedDialog does this).
    void Mark(HWND window) { window_ = window; }

    // Clears the mark when the command ends, however it ends.
    class Hold {
    public:
        explicit Hold(CDialogMark& mark) : mark_(mark) {}
        ~Hold() { mark_.window_ = nullptr; }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        CDialogMark& mark_;
    };

private:
    HWND window_ = nullptr;
};

// A dialog that marks its window in `mark` as soon as it is made.
template <class Dialog>
class MarkedDialog : public Dialog {
public:
    template <class... Arguments>
    explicit MarkedDialog(CDialogMark& mark, Arguments&&... arguments)
        : Dialog(std::forward<Arguments>(arguments)...), mark_(mark)
    {
    }

protected:
    BOOL OnInitDialog() override
    {
        mark_.Mark(this->GetSafeHwnd());
        return Dialog::OnInitDialog();
    }

private:
    CDialogMark& mark_;
};

// Compiled, not run, by the tests MessageMap.HandlersOfTheClassCompile and
// MessageMap.ForeignHandlerIsRefused: a message map takes handlers of its
// own class and of its base classes; with MEMOTAK_FOREIGN_HANDLER defined it
// names a handler of an unrelated class and must not compile.
#include "Dialog.h"

class COtherDlg : public CMapped<COtherDlg, CDialog> {
public:
    static const MessageEntries messageEntries;
    COtherDlg() : CMapped(1) {}
    void OnOther() {}
};

const COtherDlg::MessageEntries COtherDlg::messageEntries = {
    Command<&COtherDlg::OnOther>(1),
};

class CMineDlg : public CMapped<CMineDlg, CDialog> {
public:
    static const MessageEntries messageEntries;
    CMineDlg() : CMapped(2) {}

private:
    void OnMine() {}
};

const CMineDlg::MessageEntries CMineDlg::messageEntries = {
    Command<&CMineDlg::OnMine>(1),
    Command<&CDialog::OnOK>(IDOK),
#ifdef MEMOTAK_FOREIGN_HANDLER
    Command<&COtherDlg::OnOther>(2),
#endif
};

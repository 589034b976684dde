#include "ServerErrorBoxes.h"

#include "Afx.h"
#include "FittedText.h"

namespace {

std::string Counted(std::size_t count, const char* one, const char* many)
{
    return std::to_string(count) + (count == 1 ? one : many);
}

}  // namespace

void CServerErrorBoxes::Report(std::string_view text)
{
    if (waiting_.size() < maxWaiting) {
        waiting_.emplace_back(text.substr(0, maxTextBytes));
    } else {
        ++leftOut_;
    }
    // The open box's loop hands this on; its caller shows what waits.
    if (showing_) return;
    showing_ = true;
    while ((!waiting_.empty() || leftOut_ > 0) && !ending_()) {
        const CString boxText = TakeBoxText();
        AfxMessageBox(FitTextToWorkArea(boxText, AfxGetDefaultOwner()), MB_OK | MB_ICONHAND);
    }
    showing_ = false;
    if (ending_()) {
        waiting_.clear();
        leftOut_ = 0;
    }
}

CString CServerErrorBoxes::TakeBoxText()
{
    std::string text;
    for (std::size_t taken = 0; taken < textsPerBox && !waiting_.empty(); ++taken) {
        if (!text.empty()) text += "\r\n\r\n";
        text += waiting_.front();
        waiting_.pop_front();
    }
    std::string after;
    if (!waiting_.empty()) {
        after = Counted(waiting_.size(), " more message from the server follows.",
                        " more messages from the server follow.");
    }
    if (leftOut_ > 0) {
        if (!after.empty()) after += ' ';
        after += Counted(leftOut_, " message from the server was left out: too many came at once.",
                         " messages from the server were left out: too many came at once.");
        leftOut_ = 0;
    }
    if (!after.empty()) {
        if (!text.empty()) text += "\r\n\r\n";
        text += after;
    }
    return CString(std::move(text));
}

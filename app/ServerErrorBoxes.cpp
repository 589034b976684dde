/*
 * Collects error texts and shows them in batches. Add stores or counts a text and tells the caller
 * whether to schedule ShowWaiting, which takes batches from TakeBoxText until nothing is left. New
 * texts can arrive while a box is open, and the same loop then picks them up.
 */
#include "ServerErrorBoxes.h"

#include "Afx.h"
#include "FittedText.h"

bool CServerErrorBoxes::Add(std::string_view text)
{
    if (waiting_.size() < textsPerBox) {
        waiting_.emplace_back(text.substr(0, maxTextBytes));
    } else {
        ++leftOut_;
    }
    if (showing_ || arranged_) return false;
    arranged_ = true;
    return true;
}

void CServerErrorBoxes::ShowWaiting()
{
    // Cleared even when a box is already open; left set, it would make Add return false from then
    // on.
    arranged_ = false;
    if (showing_) return;  // the open box's caller shows the rest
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
    for (const std::string& waiting : waiting_) {
        if (!text.empty()) text += "\r\n";
        text += waiting;
    }
    waiting_.clear();
    // With 23 texts before the box opens, 20 are listed and the last line counts 3 more.
    if (leftOut_ > 0) {
        if (!text.empty()) text += "\r\n\r\n";
        text += "And " + std::to_string(leftOut_) +
                (leftOut_ == 1 ? " more message from the server." : " more messages from the server.");
        leftOut_ = 0;
    }
    return CString(std::move(text));
}

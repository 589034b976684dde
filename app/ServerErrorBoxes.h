// CServerErrorBoxes: the boxes that show the server's error texts. A server
// may send error frames faster than anyone can read them, and many in one
// read, so at most one such box is open at a time and no box opens while a
// read is still being handled: the texts wait, in order, and the next box
// shows all that wait, each on its own line. What waits is bounded; texts
// beyond the limit are only counted, and the box says how many more came.
// Each box stays inside the work area, whatever the server sent.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "String.h"

class CServerErrorBoxes {
public:
    // `ending` says that the program is ending: no box is shown any more.
    explicit CServerErrorBoxes(std::function<bool()> ending) : ending_(std::move(ending)) {}

    // Texts kept for the next box, and the part of each that is kept: a box
    // shows no more than a screenful anyway.
    static constexpr std::size_t textsPerBox = 20;
    static constexpr std::size_t maxTextBytes = 4000;

    // Keeps `text` for the next box. True when the owner must arrange for
    // ShowWaiting to run once the present message has been handled (no box
    // is open and none has been arranged yet).
    bool Add(std::string_view text);
    // Shows what waits, box after box, until nothing waits (or the program
    // ends). Texts that come while a box is open wait for the next one.
    void ShowWaiting();

private:
    // The next box's text: the waiting texts, oldest first, and a last line
    // for those that were only counted.
    CString TakeBoxText();

    std::function<bool()> ending_;
    std::deque<std::string> waiting_;
    std::size_t leftOut_ = 0;
    bool showing_ = false;
    bool arranged_ = false;
};

// CServerErrorBoxes: the boxes that show the server's error texts. A server
// may send error frames faster than anyone can read them, so at most one
// such box is open at a time: texts that arrive meanwhile wait in order and
// are shown after it, several to a box. What waits is bounded; texts beyond
// the limit are only counted, and the next box says how many were left
// out. Each box stays inside the work area, whatever the server sent.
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

    // Texts kept waiting, and the part of each that is kept: a box shows
    // no more than a screenful anyway.
    static constexpr std::size_t maxWaiting = 100;
    static constexpr std::size_t maxTextBytes = 4000;
    // Texts joined into one box; its last line says how many more wait.
    static constexpr std::size_t textsPerBox = 10;

    // Shows `text` in a box now, or, while a box is open (this call then
    // comes from inside its message loop), after it.
    void Report(std::string_view text);

private:
    // The next box's text: the oldest waiting texts joined, oldest first,
    // with a last line for those behind them and those left out.
    CString TakeBoxText();

    std::function<bool()> ending_;
    std::deque<std::string> waiting_;
    std::size_t leftOut_ = 0;
    bool showing_ = false;
};

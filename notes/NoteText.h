// What a note shows of a message's text. The note's edit control lays out a
// long paragraph in time that grows with the square of its length (under
// Wine a single 60,000-byte line takes 17 s, a 4,000-byte one 130 ms), so
// no text the server sends may reach it as it came: paragraphs are broken
// where the control would wrap them anyway, and a text far beyond what the
// compose dialog writes is cut, ending with a note of how much was left out.
#pragma once

#include <cstddef>
#include <string_view>

#include "String.h"

// Texts up to this length are shown whole: half again what the compose
// dialog lets anyone write.
inline constexpr std::size_t maxNoteTextBytes = 6000;
// A paragraph longer than this is broken into lines of at most this many
// bytes, after a blank where there is one.
inline constexpr std::size_t maxNoteParagraphBytes = 500;

CString NoteTextOf(std::string_view text);

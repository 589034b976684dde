#include "NoteText.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "FittedText.h"

namespace {

// The longest start of `text` of at most `limit` bytes that ends between
// two characters of the code page (a double-byte character stays whole).
std::size_t WholeCharacters(std::string_view text, std::size_t limit)
{
    if (limit >= text.size()) return text.size();
    std::size_t at = 0;
    while (at < limit) {
        const std::size_t step = static_cast<std::size_t>(::CharNextA(text.data() + at) - (text.data() + at));
        if (step == 0 || at + step > limit) break;
        at += step;
    }
    return at;
}

// Where a paragraph longer than the limit is broken: after its last blank
// within the limit, or at the limit itself.
std::size_t BreakAt(std::string_view paragraph)
{
    const std::string_view head = paragraph.substr(0, maxNoteParagraphBytes);
    if (const std::size_t blank = head.find_last_of(' '); blank != std::string_view::npos && blank > 0) {
        return blank + 1;
    }
    return std::max<std::size_t>(WholeCharacters(paragraph, maxNoteParagraphBytes), 1);
}

}  // namespace

CString NoteTextOf(std::string_view text)
{
    const std::string_view kept = text.substr(0, WholeCharacters(text, maxNoteTextBytes));
    std::string shown;
    shown.reserve(kept.size() + kept.size() / maxNoteParagraphBytes * 2 + 64);
    for (std::size_t at = 0; at < kept.size();) {
        const std::size_t lineFeed = kept.find('\n', at);
        const std::size_t end = lineFeed == std::string_view::npos ? kept.size() : lineFeed + 1;
        std::string_view paragraph = kept.substr(at, end - at);
        const std::size_t content = paragraph.find_last_not_of("\r\n") + 1;  // 0 for a blank line
        const std::string_view lineEnd = paragraph.substr(content);
        paragraph = paragraph.substr(0, content);
        while (paragraph.size() > maxNoteParagraphBytes) {
            const std::size_t taken = BreakAt(paragraph);
            shown.append(paragraph.substr(0, taken));
            shown += "\r\n";
            paragraph.remove_prefix(taken);
        }
        shown.append(paragraph);
        shown.append(lineEnd);
        at = end;
    }
    if (kept.size() < text.size()) {
        shown += "\r\n\r\n";
        shown += LeftOutMarker(text.size() - kept.size());
    }
    return CString(std::move(shown));
}

#include "FittedText.h"

#include <algorithm>
#include <string>

#include "Handles.h"

namespace {

RECT WorkAreaNear(HWND anchor)
{
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    const HMONITOR handle = anchor != nullptr ? ::MonitorFromWindow(anchor, MONITOR_DEFAULTTOPRIMARY)
                                              : ::MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY);
    if (!::GetMonitorInfoA(handle, &monitor)) ::SystemParametersInfoA(SPI_GETWORKAREA, 0, &monitor.rcWork, 0);
    return monitor.rcWork;
}

// A screen device context with the font message boxes use selected.
class MessageFontDC {
public:
    MessageFontDC() : dc_(::GetDC(nullptr))
    {
        NONCLIENTMETRICSA metrics{};
        metrics.cbSize = sizeof metrics;
        if (::SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
            font_.Reset(::CreateFontIndirectA(&metrics.lfMessageFont));
        }
        if (font_) previous_ = ::SelectObject(dc_, font_);
    }
    ~MessageFontDC()
    {
        if (previous_ != nullptr) ::SelectObject(dc_, previous_);
        ::ReleaseDC(nullptr, dc_);
    }
    MessageFontDC(const MessageFontDC&) = delete;
    MessageFontDC& operator=(const MessageFontDC&) = delete;

    // How many bytes of `text` fit into `width` pixels (at least one).
    size_t Fit(std::string_view text, int width) const
    {
        int fit = 0;
        SIZE size{};
        ::GetTextExtentExPointA(dc_, text.data(), static_cast<int>(text.size()), width, &fit, nullptr, &size);
        return std::clamp<size_t>(static_cast<size_t>(fit), 1, text.size());
    }
    int Width(std::string_view text) const
    {
        SIZE size{};
        ::GetTextExtentPoint32A(dc_, text.data(), static_cast<int>(text.size()), &size);
        return size.cx;
    }
    int LineHeight() const
    {
        TEXTMETRICA metrics{};
        ::GetTextMetricsA(dc_, &metrics);
        return std::max<int>(1, metrics.tmHeight + metrics.tmExternalLeading);
    }

private:
    HDC dc_;
    UniqueHandle<HFONT, handles::DeleteGdiObject> font_;
    HGDIOBJ previous_ = nullptr;
};

// Where to break a line that is wider than the room: after the last blank
// of the part that fits, or, in a word too long for a line, where it no
// longer fits. Never inside a character of a double-byte code page.
size_t BreakAt(std::string_view line, size_t fits, bool whole)
{
    if (fits >= line.size() && whole) return line.size();
    fits = std::min(fits, line.size());
    const size_t blank = line.find_last_of(' ', fits);
    if (blank != std::string_view::npos && blank > 0) return blank + 1;
    size_t at = 0;
    while (at < fits) {
        const char* next = ::CharNextA(line.data() + at);
        const size_t step = static_cast<size_t>(next - (line.data() + at));
        if (step == 0 || at + step > fits) break;
        at += step;
    }
    return std::max<size_t>(at, 1);
}

}  // namespace

CString FitTextToWorkArea(std::string_view text, HWND anchor)
{
    const RECT work = WorkAreaNear(anchor);
    const MessageFontDC dc;
    // Lines are broken at a quarter of the work area's width. A box may
    // break them again, narrower (Wine's does, at its template's width), so
    // each line counts for as many rows as it would take at half that.
    const int width = static_cast<int>(std::max<LONG>(200, (work.right - work.left) / 4));
    const int narrowest = width / 2;
    // Half the work area's height, one row kept free for the note of what
    // was left out.
    const int rows = static_cast<int>(std::max<LONG>(2, (work.bottom - work.top) / 2 / dc.LineHeight())) - 1;

    // More than any row holds: a pixel a character.
    const size_t longestRow = static_cast<size_t>(width);

    std::string fitted;
    int rowsUsed = 0;
    size_t at = 0;
    while (at < text.size()) {
        // A line ends at LF, CR or CR LF: the box breaks at each.
        const size_t end = std::min(text.find_first_of("\r\n", at), text.size());
        // No more of a line is measured than can fit in a row.
        std::string line(text.substr(at, std::min(end - at, longestRow)));
        const bool whole = at + line.size() == end;
        // A tab would be drawn wider than it is measured.
        std::replace(line.begin(), line.end(), '\t', ' ');
        const size_t taken = line.empty() ? 0 : BreakAt(line, dc.Fit(line, width), whole);
        const int takenWidth = dc.Width(std::string_view(line).substr(0, taken));
        const int lineRows = std::max(1, (takenWidth + narrowest - 1) / narrowest);
        if (rowsUsed + lineRows > rows) {
            fitted += "\r\n";
            fitted += LeftOutMarker(text.size() - at);
            break;
        }
        rowsUsed += lineRows;
        if (!fitted.empty() || at > 0) fitted += "\r\n";
        fitted.append(line, 0, taken);
        if (!whole || taken < line.size()) {
            at += taken;  // a broken line goes on in the next one
        } else {
            at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        }
    }
    return CString(std::move(fitted));
}

std::string LeftOutMarker(std::size_t count)
{
    // The count with its thousands grouped: "56,000".
    const std::string digits = std::to_string(count);
    std::string grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped.push_back(',');
        grouped.push_back(digits[i]);
    }
    return "[" + grouped + " more characters not shown]";
}

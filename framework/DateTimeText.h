// Dates and times as text: in a locale's short date and time formats, as
// the platform writes them, and read back from that text; and the fixed
// form "YYYY-MM-DD hh:mm:ss" for years the platform cannot format.
//
// The reader follows the locale's own format pictures (GetLocaleInfoA), so
// whatever GetDateFormatA and GetTimeFormatA write for a locale reads back
// to the same date and time.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "Timestamp.h"

namespace datetext {

// The six parts of a date and time; the readers leave `valid` unset, since
// they do not check the parts against the calendar.
using Fields = base::Timestamp;

// The platform's calendar starts in 1601; earlier years have no locale text.
inline constexpr int firstLocaleYear = 1601;

// The short date, a blank and the time in the locale's formats; nothing
// when the platform cannot format the date.
// (The fixed form is written by base::FormatTimestamp.)
std::optional<std::string> FormatForLocale(const Fields& time, LCID locale);

// Each reads the whole text (blanks around it allowed) and gives the parts
// it holds, not yet checked against the calendar; nothing when the text is
// not in that form. The locale form may leave the time out (midnight).
std::optional<Fields> ReadIso(std::string_view text);
std::optional<Fields> ReadForLocale(std::string_view text, LCID locale);

}  // namespace datetext

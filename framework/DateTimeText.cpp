#include "DateTimeText.h"

#include <cstdio>
#include <functional>
#include <initializer_list>

namespace datetext {

namespace {

// The letters that GetDateFormatA and GetTimeFormatA replace in a picture;
// every other character (and anything in single quotes) is copied as it is.
constexpr std::string_view dateLetters = "dMyg";
constexpr std::string_view timeLetters = "hHmst";

// Two-digit years are placed in the hundred years that end here unless the
// locale's calendar says otherwise.
constexpr DWORD defaultTwoDigitYearMax = 2049;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Text from one of the "A" calls that take a buffer and its size and give
// the length written, terminating null included (0 on failure).
std::optional<std::string> CallForText(const std::function<int(char*, int)>& call)
{
    const int needed = call(nullptr, 0);
    if (needed <= 0) return std::nullopt;
    std::string text(static_cast<size_t>(needed), '\0');
    const int written = call(text.data(), needed);
    if (written <= 0) return std::nullopt;
    text.resize(static_cast<size_t>(written - 1));
    return text;
}

std::string LocaleText(LCID locale, LCTYPE item)
{
    return CallForText([=](char* buffer, int size) { return ::GetLocaleInfoA(locale, item, buffer, size); })
        .value_or(std::string());
}

int TwoDigitYearMax(LCID locale)
{
    DWORD value = 0;
    if (::GetCalendarInfoA(locale, CAL_GREGORIAN, CAL_ITWODIGITYEARMAX | CAL_RETURN_NUMBER, nullptr, 0, &value) == 0 ||
        value < 99) {
        value = defaultTwoDigitYearMax;
    }
    return static_cast<int>(value);
}

// Reads a text along a date or a time picture, front to back.
class PictureReader {
public:
    PictureReader(std::string_view text, LCID locale) : rest_(text), locale_(locale) {}

    bool Read(std::string_view picture, std::string_view letters);
    void SkipBlanks()
    {
        while (!rest_.empty() && IsBlank(rest_.front())) rest_.remove_prefix(1);
    }
    bool AtEnd() const { return rest_.empty(); }
    std::optional<Fields> Result() const;

private:
    bool ReadField(char letter, size_t count);
    bool ReadLiteral(char c);
    bool ReadQuoted(std::string_view picture, size_t& position);
    void SkipQuote()
    {
        if (!rest_.empty() && rest_.front() == '\'') rest_.remove_prefix(1);
    }
    bool ReadNumber(size_t maxDigits, int& value);
    // Takes the longest of the locale's names `first`, `first` + 1, ... that
    // the text starts with; its 1-based index, or 0 when none matches.
    int ReadName(LCTYPE first, int count, LCTYPE alsoFirst = 0);
    bool ReadDesignator(size_t count);
    bool ReadEra();
    bool StartsWith(std::string_view word) const;

    std::string_view rest_;
    LCID locale_;
    Fields fields_;
    bool haveDay_ = false;
    bool haveMonth_ = false;
    bool haveYear_ = false;
    bool twoDigitYear_ = false;
    bool twelveHour_ = false;
    bool afternoon_ = false;
};

bool PictureReader::Read(std::string_view picture, std::string_view letters)
{
    for (size_t i = 0; i < picture.size();) {
        const char c = picture[i];
        if (c == '\'') {
            if (!ReadQuoted(picture, i)) return false;
        } else if (letters.find(c) != std::string_view::npos) {
            size_t count = 1;
            while (i + count < picture.size() && picture[i + count] == c) ++count;
            if (!ReadField(c, count)) return false;
            i += count;
        } else {
            if (!ReadLiteral(c)) return false;
            ++i;
        }
    }
    return true;
}

// `position` is at an opening quote. Two quotes in a row stand for one,
// which some versions of the platform leave out: it is taken if present.
bool PictureReader::ReadQuoted(std::string_view picture, size_t& position)
{
    const auto doubledQuote = [&] { return position + 1 < picture.size() && picture[position + 1] == '\''; };
    if (doubledQuote()) {
        position += 2;
        SkipQuote();
        return true;
    }
    for (++position; position < picture.size(); ++position) {
        if (picture[position] == '\'') {
            if (!doubledQuote()) break;
            ++position;
            SkipQuote();
        } else if (!ReadLiteral(picture[position])) {
            return false;
        }
    }
    ++position;  // the closing quote
    return true;
}

// A blank of the picture takes any number of blanks, so that text typed
// with one blank more or less still reads.
bool PictureReader::ReadLiteral(char c)
{
    if (IsBlank(c)) {
        SkipBlanks();
        return true;
    }
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
}

bool PictureReader::ReadField(char letter, size_t count)
{
    switch (letter) {
    case 'd':
        if (count >= 3) return ReadName(LOCALE_SDAYNAME1, 7, LOCALE_SABBREVDAYNAME1) != 0;
        haveDay_ = ReadNumber(2, fields_.day);
        return haveDay_;
    case 'M':
        if (count >= 3) {
            fields_.month = ReadName(LOCALE_SMONTHNAME1, 12, LOCALE_SABBREVMONTHNAME1);
            haveMonth_ = fields_.month != 0;
        } else {
            haveMonth_ = ReadNumber(2, fields_.month);
        }
        return haveMonth_;
    case 'y':
        twoDigitYear_ = count <= 2;
        haveYear_ = ReadNumber(twoDigitYear_ ? 2 : 4, fields_.year);
        return haveYear_;
    case 'g':
        return ReadEra();
    case 'h':
        twelveHour_ = true;
        return ReadNumber(2, fields_.hour);
    case 'H':
        return ReadNumber(2, fields_.hour);
    case 'm':
        return ReadNumber(2, fields_.minute);
    case 's':
        return ReadNumber(2, fields_.second);
    case 't':
        return ReadDesignator(count);
    }
    return false;
}

bool PictureReader::ReadNumber(size_t maxDigits, int& value)
{
    size_t digits = 0;
    value = 0;
    while (digits < maxDigits && digits < rest_.size() && IsDigit(rest_[digits])) {
        value = value * 10 + (rest_[digits] - '0');
        ++digits;
    }
    rest_.remove_prefix(digits);
    return digits > 0;
}

bool PictureReader::StartsWith(std::string_view word) const
{
    if (word.empty() || word.size() > rest_.size()) return false;
    return ::CompareStringA(locale_, NORM_IGNORECASE, rest_.data(), static_cast<int>(word.size()), word.data(),
                            static_cast<int>(word.size())) == CSTR_EQUAL;
}

int PictureReader::ReadName(LCTYPE first, int count, LCTYPE alsoFirst)
{
    int best = 0;
    size_t bestLength = 0;
    const auto consider = [&](LCTYPE item, int index) {
        const std::string name = LocaleText(locale_, item);
        if (name.size() > bestLength && StartsWith(name)) {
            best = index;
            bestLength = name.size();
        }
    };
    for (int i = 0; i < count; ++i) {
        consider(first + i, i + 1);
        // Some languages write the month in another case inside a date.
        if (first == LOCALE_SMONTHNAME1) consider((first + i) | LOCALE_RETURN_GENITIVE_NAMES, i + 1);
        if (alsoFirst != 0) consider(alsoFirst + i, i + 1);
    }
    rest_.remove_prefix(bestLength);
    return best;
}

// "t" is the first character of the locale's morning or afternoon word,
// "tt" the whole word; a locale without the words writes nothing.
bool PictureReader::ReadDesignator(size_t count)
{
    std::string morning = LocaleText(locale_, LOCALE_S1159);
    std::string afternoon = LocaleText(locale_, LOCALE_S2359);
    if (count == 1) {
        morning = morning.substr(0, 1);
        afternoon = afternoon.substr(0, 1);
    }
    // The longer word first, in case one begins with the other.
    const bool afternoonFirst = afternoon.size() > morning.size();
    const std::string& first = afternoonFirst ? afternoon : morning;
    const std::string& second = afternoonFirst ? morning : afternoon;
    for (const std::string* word : {&first, &second}) {
        if (StartsWith(*word)) {
            rest_.remove_prefix(word->size());
            afternoon_ = word == &afternoon;
            return true;
        }
    }
    return morning.empty() || afternoon.empty();
}

// An era name ("A.D."): everything up to the next blank or digit.
bool PictureReader::ReadEra()
{
    while (!rest_.empty() && !IsBlank(rest_.front()) && !IsDigit(rest_.front())) rest_.remove_prefix(1);
    return true;
}

std::optional<Fields> PictureReader::Result() const
{
    if (!haveDay_ || !haveMonth_ || !haveYear_) return std::nullopt;
    Fields result = fields_;
    if (twoDigitYear_) {
        const int max = TwoDigitYearMax(locale_);
        result.year += (max / 100) * 100;
        if (result.year > max) result.year -= 100;
    }
    if (twelveHour_) {
        if (result.hour < 1 || result.hour > 12) return std::nullopt;
        result.hour = result.hour % 12 + (afternoon_ ? 12 : 0);
    }
    return result;
}

SYSTEMTIME ToSystemTime(const Fields& time)
{
    SYSTEMTIME system{};
    system.wYear = static_cast<WORD>(time.year);
    system.wMonth = static_cast<WORD>(time.month);
    system.wDay = static_cast<WORD>(time.day);
    system.wHour = static_cast<WORD>(time.hour);
    system.wMinute = static_cast<WORD>(time.minute);
    system.wSecond = static_cast<WORD>(time.second);
    // A round trip through the file time fills in the day of the week,
    // which day-name pictures show.
    FILETIME file;
    if (::SystemTimeToFileTime(&system, &file)) ::FileTimeToSystemTime(&file, &system);
    return system;
}

}  // namespace

std::optional<std::string> FormatForLocale(const Fields& time, LCID locale)
{
    if (time.year < firstLocaleYear) return std::nullopt;
    const SYSTEMTIME system = ToSystemTime(time);
    const auto date = CallForText(
        [&](char* buffer, int size) { return ::GetDateFormatA(locale, 0, &system, nullptr, buffer, size); });
    const auto clock = CallForText(
        [&](char* buffer, int size) { return ::GetTimeFormatA(locale, 0, &system, nullptr, buffer, size); });
    if (!date || !clock) return std::nullopt;
    return *date + " " + *clock;
}

std::optional<Fields> ReadIso(std::string_view text)
{
    constexpr std::string_view shape = "0000-00-00 00:00:00";
    text = Trimmed(text);
    if (text.size() != shape.size()) return std::nullopt;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '0' ? !IsDigit(text[i]) : text[i] != shape[i]) return std::nullopt;
    }
    const auto number = [text](size_t position, size_t digits) {
        int value = 0;
        for (size_t i = position; i < position + digits; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    return Fields{number(0, 4), number(5, 2), number(8, 2), number(11, 2), number(14, 2), number(17, 2)};
}

std::optional<Fields> ReadForLocale(std::string_view text, LCID locale)
{
    PictureReader reader(Trimmed(text), locale);
    if (!reader.Read(LocaleText(locale, LOCALE_SSHORTDATE), dateLetters)) return std::nullopt;
    reader.SkipBlanks();
    if (!reader.AtEnd() && !reader.Read(LocaleText(locale, LOCALE_STIMEFORMAT), timeLetters)) return std::nullopt;
    reader.SkipBlanks();
    if (!reader.AtEnd()) return std::nullopt;
    return reader.Result();
}

}  // namespace datetext

#include "AdminMark.h"

#include <algorithm>

namespace memotak {

namespace {

constexpr std::string_view mark = " (admin)";

char Folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string MarkAsAdministrator(std::string_view sender) { return std::string(sender) + std::string(mark); }

bool BearsAdministratorMark(std::string_view name)
{
    while (!name.empty() && static_cast<unsigned char>(name.back()) <= ' ') name.remove_suffix(1);
    // The blank in front of the bracket is not needed to fool a reader.
    const std::string_view core = mark.substr(1);
    if (name.size() < core.size()) return false;
    const std::string_view tail = name.substr(name.size() - core.size());
    return std::equal(tail.begin(), tail.end(), core.begin(), [](char a, char b) { return Folded(a) == b; });
}

}  // namespace memotak

// The mark that tells a recipient a message came from the administrator
// (`send --from NAME`), not from the user NAME: the sender line reads
// "NAME (admin)". No user may bear a name that ends so, in any case of its
// letters, so a client cannot forge the mark by logging on under it.
#pragma once

#include <string>
#include <string_view>

namespace memotak {

std::string MarkAsAdministrator(std::string_view sender);
// True when `name`, without trailing blanks and control bytes, ends in the
// mark, ignoring the case of A-Z.
bool BearsAdministratorMark(std::string_view name);

}  // namespace memotak

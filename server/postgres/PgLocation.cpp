#include "PgLocation.h"

namespace memotak {

namespace {

constexpr std::string_view schemes[] = {"postgresql://", "postgres://"};
constexpr std::string_view mask = "***";

}  // namespace

bool IsPostgresLocation(std::string_view location)
{
    for (const std::string_view scheme : schemes) {
        if (location.substr(0, scheme.size()) == scheme) return true;
    }
    return false;
}

std::string MaskedLocation(std::string_view location)
{
    std::string masked(location);
    std::string::size_type start = masked.find("://");
    if (start == std::string::npos) return masked;
    start += 3;
    // The password is after the first ':' of the user's part, which ends
    // at an '@'. The last '@' before the parameters is taken, so that a
    // password with a '/' or an '@' not written as %2F, %40 is masked
    // whole, even where libpq would not read the URI.
    const std::string::size_type query = masked.find('?', start);
    const std::string::size_type end = masked.rfind('@', query == std::string::npos ? std::string::npos : query - 1);
    if (end != std::string::npos && end >= start) {
        const std::string::size_type colon = masked.find(':', start);
        if (colon < end) masked.replace(colon + 1, end - colon - 1, mask);
    }
    // Parameters: every key that ends in "password" (password, sslpassword).
    std::string::size_type at = masked.find('?');
    while (at != std::string::npos && at + 1 < masked.size()) {
        const std::string::size_type keyStart = at + 1;
        const std::string::size_type next = masked.find('&', keyStart);
        const std::string::size_type equals = masked.find('=', keyStart);
        if (equals != std::string::npos && (next == std::string::npos || equals < next)) {
            const std::string_view key(masked.data() + keyStart, equals - keyStart);
            constexpr std::string_view password = "password";
            if (key.size() >= password.size() && key.substr(key.size() - password.size()) == password) {
                const std::string::size_type valueEnd = next == std::string::npos ? masked.size() : next;
                masked.replace(equals + 1, valueEnd - equals - 1, mask);
            }
        }
        at = masked.find('&', keyStart);
    }
    return masked;
}

}  // namespace memotak

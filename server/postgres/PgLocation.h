// Where a PostgreSQL store is: a connection URI, as libpq reads it
// ("postgresql://user@host1:5432,host2:5432/memotak?target_session_attrs=read-write").
#pragma once

#include <string>
#include <string_view>

namespace memotak {

// True for a location that names a PostgreSQL database rather than a file.
bool IsPostgresLocation(std::string_view location);

// The location fit for a log line: a password in it, of the user or a
// parameter (password=, sslpassword=), as "***".
std::string MaskedLocation(std::string_view location);

}  // namespace memotak

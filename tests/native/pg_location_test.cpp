// What the event log shows of a PostgreSQL location: the password never.
#include <gtest/gtest.h>

#include "PgLocation.h"

namespace {

using namespace memotak;

// One row of the table below: a location as configured, and the exact text expected for it in the
// log.
struct Masking {
    const char* location;
    const char* logged;
};

class PgLocationTest : public testing::TestWithParam<Masking> {};

TEST_P(PgLocationTest, ThePasswordIsMasked)
{
    // The whole string is compared, so user, hosts, ports and the other parameters must come
    // through unchanged.
    EXPECT_EQ(MaskedLocation(GetParam().location), GetParam().logged);
    EXPECT_TRUE(IsPostgresLocation(GetParam().location));
}

// In `u:pa/ss@w@rd@h/m?x=@` the mask runs from the first colon after the scheme to the last @
// before the question mark, so neither the slash nor the earlier @ signs end it. An empty
// `password=` still becomes `***`.
INSTANTIATE_TEST_SUITE_P(
    Locations, PgLocationTest,
    testing::Values(Masking{"postgresql://memotak@db/memotak", "postgresql://memotak@db/memotak"},
                    Masking{"postgresql://memotak:s3cret@db:5432/memotak", "postgresql://memotak:***@db:5432/memotak"},
                    Masking{"postgres://u:p%40ss@h1:5432,h2:5433/m?target_session_attrs=read-write",
                            "postgres://u:***@h1:5432,h2:5433/m?target_session_attrs=read-write"},
                    Masking{"postgresql://u@h/m?password=s3cret&sslmode=require&sslpassword=key",
                            "postgresql://u@h/m?password=***&sslmode=require&sslpassword=***"},
                    Masking{"postgresql://h/m?sslmode=require&password=", "postgresql://h/m?sslmode=require&password=***"},
                    // Not as libpq would have it, and masked all the same.
                    Masking{"postgresql://u:pa/ss@w@rd@h/m?x=@", "postgresql://u:***@h/m?x=@"},
                    // No user part: a colon is the port's.
                    Masking{"postgresql://h:5432/m", "postgresql://h:5432/m"},
                    Masking{"postgresql://", "postgresql://"}));

TEST(PgLocation, OnlyAConnectionUriNamesPostgres)
{
    // Near misses: one slash instead of two, the scheme not at the start, and libpq's keyword
    // form, which does not count as a location here.
    for (const char* file : {"/var/lib/memotak/memotak.db", "memotak.db", ":memory:", "postgresql:/x", "./postgresql://x",
                             "host=db dbname=memotak"}) {
        EXPECT_FALSE(IsPostgresLocation(file)) << file;
    }
}

}  // namespace

#pragma once
// Tests that need a service or tool of the test run (the MariaDB server, the X display,
// ImageMagick): without it they skip when ctest runs by hand, and fail with the reason when
// MIRVANE_REQUIRE_SERVICES=1 (scripts/test.sh sets it, since it installs and starts them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace mvtest {

inline bool services_required() {
    const char* v = std::getenv("MIRVANE_REQUIRE_SERVICES");
    return v != nullptr && std::string_view(v) == "1";
}

}  // namespace mvtest

// Returns from the calling test function (or SetUp) when `available` is false: a failure
// under MIRVANE_REQUIRE_SERVICES=1, a skip otherwise. `reason` is streamed to either.
#define MV_NEED_SERVICE(available, reason)     \
    do {                                       \
        if (!(available)) {                    \
            if (::mvtest::services_required()) \
                GTEST_FAIL() << reason;        \
            else                               \
                GTEST_SKIP() << reason;        \
        }                                      \
    } while (0)

#pragma once
// Runs a test body in a fresh run of the test binary (that test only), so process-wide state
// (settings, events, the thread registry) starts empty.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>

namespace mvtest {

// The body's checks decide the outcome and their messages are shown.
inline void in_fresh_process(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::testing::TestPartResultArray results;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
                try {
                    body();
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "unexpected exception: " << e.what();
                }
            }
            int failed = 0;
            for (int i = 0; i < results.size(); ++i) {
                const auto& r = results.GetTestPartResult(i);
                if (!r.failed()) continue;
                ++failed;
                std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
            }
            std::fflush(stderr);
            std::_Exit(failed ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace mvtest

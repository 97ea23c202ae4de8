/*
 * Sends fifty jobs and a throwing one through a pool of three threads and reads each outcome from
 * its future.
 */
#include "thelib/png_optimize/pool.h"

#include "support/test_support.h"
#include "thelib/base/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

namespace {

using dalvern::Error;

using mvtest::error_of;

TEST(PngOptimizePool, RunsJobsAndCarriesTheirFailures) {
    dalvern::thelib::png_optimize::pool::ThreadPool pool(3);
    std::vector<std::future<int>> results;
    // Captured by value: `i` moves on before a queued job may run.
    for (int i = 0; i < 50; ++i) results.push_back(pool.submit([i] { return i * i; }));
    auto failing = pool.submit([]() -> int { throw Error("job failed"); });
    for (int i = 0; i < 50; ++i) EXPECT_EQ(results[i].get(), i * i);
    // The exception crosses threads and surfaces at get().
    EXPECT_EQ(error_of([&] { failing.get(); }), "job failed");
    EXPECT_GE(dalvern::thelib::png_optimize::pool::ThreadPool::shared().size(), 2u);
}

}  // namespace

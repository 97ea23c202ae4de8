/*
 * Checks when a value behind a poisonable lock counts as poisoned and how the bounded retry treats
 * it. A guard from lock() frees the lock when its scope ends, and whether that scope ends normally
 * or by an exception decides what the next lock() reports. A dalvern::Error thrown inside run()
 * leaves the lock healthy, while a std::logic_error thrown there poisons it.
 */
#include "thelib/base/error.h"
#include "thelib/base/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace {

using dalvern::thelib::sync::lock_with_retry;
using dalvern::thelib::sync::Poisonable;

TEST(Poisonable, OrdinaryErrorsLeaveTheLockHealthyFaultsPoisonIt) {
    Poisonable<int> m(1);
    {
        auto g = m.lock();
        EXPECT_THROW(g.run([](int& v) {
            // The write made before the throw stays: nothing rolls v back, so the value read after
            // the scope is 2.
            v = 2;
            throw dalvern::Error("expected failure");
        }),
                     dalvern::Error);
    }
    EXPECT_FALSE(m.lock().poisoned());
    EXPECT_EQ(*m.lock(), 2);

    try {
        auto g = m.lock();
        g.run([](int&) -> int { throw std::logic_error("fault"); });
    } catch (const std::logic_error&) {
    }
    // lock() still hands out a guard when the lock is poisoned, so a caller has to ask poisoned()
    // itself.
    auto g = m.lock();
    EXPECT_TRUE(g.poisoned());
}

TEST(Poisonable, AnExceptionLeavingAPlainGuardPoisonsForGood) {
    Poisonable<int> m(0);
    try {
        auto g = m.lock();
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(m.lock().poisoned());
    EXPECT_TRUE(m.lock().poisoned());
}

TEST(Poisonable, RetryGivesUpAfter200ms) {
    Poisonable<int> healthy(5);
    auto start = std::chrono::steady_clock::now();
    auto g = lock_with_retry(healthy);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(**g, 5);
    g.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

    Poisonable<int> bad(0);
    bad.poison();
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lock_with_retry(bad).has_value());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::milliseconds(1000));
}

}  // namespace

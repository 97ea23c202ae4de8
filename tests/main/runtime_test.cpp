// The task runtime when a process makes one call and waits for it (mv-invoke):
// tasks run to their end on the calling thread, a failing one is contained and
// logged as on a pool thread; switched back, tasks run on the pool again.
#include "main/runtime.h"
#include "support/test_support.h"
#include "thelib/log/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

namespace logger = dalvern::thelib::logger;

class Runtime : public ::testing::Test {
protected:
    mvtest::TempDir tmp;

    void SetUp() override {
        logger::LoggerConfig config;
        config.dir = tmp.path() / "logs";
        config.stderr_fd = -1;
        logger::setup_logger(config, "info");
    }
    void TearDown() override {
        dalvern::runtime::run_on_caller(false);
        logger::reset_for_testing();
    }
};

TEST_F(Runtime, OnTheCallerTasksEndBeforeSpawnReturns) {
    const std::thread::id here = std::this_thread::get_id();
    dalvern::runtime::run_on_caller(true);

    std::thread::id ran_on;
    bool ran = false;
    dalvern::runtime::spawn([&] {
        ran_on = std::this_thread::get_id();
        ran = true;
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(ran_on, here);

    // Neither kind of failure leaves spawn; both are logged as the pool logs them.
    EXPECT_NO_THROW(dalvern::runtime::spawn([] { throw std::runtime_error("out of paper"); }));
    EXPECT_NO_THROW(dalvern::runtime::spawn([] { throw 42; }));
    const std::string log = mvtest::read_file(*logger::current_log_file());
    EXPECT_NE(log.find(" ERROR dalvern::runtime: task failed: out of paper\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" ERROR dalvern::runtime: task failed\n"), std::string::npos) << log;

    dalvern::runtime::run_on_caller(false);
    std::promise<std::thread::id> pooled;
    auto future = pooled.get_future();
    dalvern::runtime::spawn([&pooled] { pooled.set_value(std::this_thread::get_id()); });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(future.get(), here);
}

}  // namespace

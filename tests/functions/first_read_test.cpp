// A catalogue's load put off until the catalogue is first read (what the
// mv-invoke harness does): the first read runs it, once; a reader on another
// thread waits for it; a load made explicitly takes its place.
#include "functions/catalogue_test_support.h"
#include "functions/file/read.h"
#include "functions/tool/read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

namespace file_read = dalvern::functions::file::read;
namespace tool_read = dalvern::functions::tool::read;

class CatalogueFirstRead : public ::testing::Test {
protected:
    void SetUp() override {
        home_.install_fixture_pack();
        cattest::clear_catalogues();
    }
    void TearDown() override { cattest::clear_catalogues(); }

    cattest::DataHome home_;
};

TEST_F(CatalogueFirstRead, TheFirstReadLoadsThePendingCatalogueOnce) {
    std::atomic<int> loads{0};
    file_read::load_on_first_read([&] {
        ++loads;
        file_read::load_functions();
    });
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(file_read::FILE_FUNCTIONS().lock()->size(), 4u);
    EXPECT_EQ(file_read::FILE_FUNCTIONS().lock()->size(), 4u);
    EXPECT_EQ(loads, 1);
}

TEST_F(CatalogueFirstRead, AReaderOnAnotherThreadWaitsForTheLoad) {
    std::atomic<bool> started{false};
    tool_read::load_on_first_read([&] {
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        tool_read::load_tools();
    });
    std::thread first([] { tool_read::copy_tool_functions(); });
    while (!started) std::this_thread::yield();
    EXPECT_EQ(tool_read::copy_tool_functions().size(), 3u);
    first.join();
}

TEST_F(CatalogueFirstRead, AnExplicitLoadTakesThePendingOnesPlace) {
    std::atomic<int> loads{0};
    file_read::load_on_first_read([&] { ++loads; });
    tool_read::load_on_first_read([&] { ++loads; });
    file_read::load_functions();
    tool_read::load_tools();
    EXPECT_EQ(file_read::FILE_FUNCTIONS().lock()->size(), 4u);
    EXPECT_EQ(tool_read::copy_tool_functions().size(), 3u);
    EXPECT_EQ(loads, 0);
}

}  // namespace

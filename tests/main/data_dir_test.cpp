// The data directory at start: private, and cleared of the leftovers of
// interrupted runs, the shared ones only when no other copy of the program runs.
#include "main/data_dir.h"

#include "support/test_support.h"
#include "thelib/io/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using mvtest::ended_pid;
using mvtest::names_in;
using dalvern::startup::prepare_data_dir;

// Builds a data folder that mixes entries prepare_data_dir must delete with near misses it must
// keep, such as functions_new beside functions_newer. Both tests count on this exact list, so an
// added or dropped entry changes their numbers.
class DataDirAtStart : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = tmp_.mkdir("Merrowvane");
        // Set explicitly, so the folder starts open to others whatever the umask is and the later
        // check for 0700 proves a change.
        fs::permissions(data_, fs::perms(0755));
        // The name is built from the id of a process that has already ended. That makes it the one
        // leftover which may go even while another copy runs.
        const std::string dead_writer = dalvern::thelib::atomic_file::temp_name_beside("ui.json", ended_pid(), 1);
        for (const char* rel : {
                 ".temp/9f1c2a4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b.png",
                 ".temp/0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d",
                 ".temp/1b2c3d4e-5f6a-4b7c-ad9e-8f7a6b5c4d3e/inside/a.txt",
                 ".temp/keep.txt",
                 "downloads/.functions.zip.0123456789ab.part",
                 "downloads/functions_new/functions/version.txt",
                 "downloads/i18n_new-Ab12Cd/i18n/version.txt",
                 "downloads/functions.zip",
                 "downloads/functions.zip.minisig",
                 "downloads/latest-functions.json",
                 "downloads/merrowvane-installer.exe",
                 "downloads/.notes.part",
                 "downloads/functions_newer/x",
                 "settings/user/ui.json",
                 "settings/user/ui.json.tmp-0123abcd",
                 "settings/user/ui.json.tmp-0123abcd.bak",
             })
            tmp_.write("Merrowvane/" + std::string(rel), "x");
        tmp_.write("Merrowvane/settings/user/" + dead_writer, "{\"half");
    }

    mvtest::TempDir tmp_;
    fs::path data_;
};

TEST_F(DataDirAtStart, AloneItMakesTheFolderPrivateAndClearsEveryLeftover) {
    // Three entries go from .temp, five from downloads and two from settings/user: 3 + 5 + 2 = 10.
    // A folder counts once, however much it holds.
    EXPECT_EQ(prepare_data_dir(data_), 10u);
    struct stat st {};
    ASSERT_EQ(::stat(data_.c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so none of those may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(names_in(data_ / ".temp"), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(names_in(data_ / "downloads"),
              (std::vector<std::string>{".notes.part", "functions_newer", "latest-functions.json",
                                        "merrowvane-installer.exe"}));
    EXPECT_EQ(names_in(data_ / "settings" / "user"),
              (std::vector<std::string>{"ui.json", "ui.json.tmp-0123abcd.bak"}));
}

TEST_F(DataDirAtStart, WhileAnotherCopyRunsOnlyTheFilesOfGoneWritersGo) {
    // Another copy of the program holds its shared lock.
    const int other = ::open((data_ / ".instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // flock locks belong to the open file description, not to the process. A descriptor opened
    // separately in this same process therefore conflicts just as another process would.
    ASSERT_EQ(::flock(other, LOCK_SH), 0);
    // Only the file of the ended writer goes. ui.json.tmp-0123abcd, which is removed when the
    // program is alone, stays here.
    EXPECT_EQ(prepare_data_dir(data_), 1u);
    ::close(other);
    EXPECT_EQ(names_in(data_ / ".temp").size(), 4u);
    EXPECT_EQ(names_in(data_ / "downloads").size(), 9u);
    EXPECT_EQ(names_in(data_ / "settings" / "user"),
              (std::vector<std::string>{"ui.json", "ui.json.tmp-0123abcd", "ui.json.tmp-0123abcd.bak"}));
    // This copy now holds a shared lock of its own: a third one is not alone either.
    const int third = ::open((data_ / ".instance.lock").c_str(), O_RDWR | O_CLOEXEC);
    // The descriptor called other is closed by now, so the exclusive lock can only be refused
    // because prepare_data_dir kept its shared lock after returning.
    EXPECT_EQ(::flock(third, LOCK_EX | LOCK_NB), -1);
    ::close(third);
}

}  // namespace

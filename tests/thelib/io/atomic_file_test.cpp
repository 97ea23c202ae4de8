// Replacing a file's content through a temporary file: what is replaced, what
// is written in place, and how the leftovers of interrupted writes go away.
#include "thelib/io/atomic_file.h"

#include "support/log_capture.h"
#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/file_path.h"
#include "thelib/io/fd.h"
#include "thelib/unprivileged.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using mvtest::ended_pid;
using mvtest::names_in;
namespace af = dalvern::thelib::atomic_file;
namespace fp = dalvern::thelib::file_path;

// Turns the outcome of f into text, so that one EXPECT_EQ covers both the message and the case
// where nothing was thrown. An exception that is not a dalvern::Error passes through and fails the
// test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const dalvern::Error& e) {
        return e.what();
    }
    return "<no error>";
}

// Uses lstat, so a link would give its own status and not that of the file it leads to. A failed
// call is recorded but does not end the test, and the struct starts zeroed for that case.
struct stat status_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// Holds the umask for one scope. The mask belongs to the whole process, so the destructor must put
// the old one back or later tests would create files with other modes.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(TempNameBeside, SaysWhatItIsAndNamesItsWriter) {
    EXPECT_EQ(af::temp_name_beside("report.pdf", 4711, 3), ".report.pdf.merrowvane-4711-3.tmp");
    EXPECT_EQ(af::temp_name_owner(".report.pdf.merrowvane-4711-3.tmp"), 4711);
    // An empty name must still give a temporary name whose owner can be read back, and 0 is
    // accepted as a counter.
    EXPECT_EQ(af::temp_name_owner(af::temp_name_beside("", 1, 0)), 1);

    // A long name is cut so that the whole fits a file name, never inside a character.
    std::string utf8_long(201, 'a');
    // The name is now 201 + 40 * 2 = 281 bytes, too long even before anything is added. The
    // two-byte characters begin at offsets 201, 203 and so on, so keeping an even number of bytes
    // above 201 would split one.
    for (int i = 0; i < 40; ++i) utf8_long += "\xc3\xa9";  // é
    // The largest 32-bit process id and 64-bit counter have 10 and 20 digits. With the leading
    // dot, ".merrowvane-", "-" and ".tmp" they take 48 bytes, which leaves 207 of the 255 for the
    // cut name.
    const std::string cut = af::temp_name_beside(utf8_long, 2147483647, 18446744073709551615ull);
    EXPECT_LE(cut.size(), 255u);
    EXPECT_TRUE(fp::is_valid_utf8(cut)) << cut;
    EXPECT_EQ(af::temp_name_owner(cut), 2147483647);

    // Near misses, each of which must give no owner at all. The process id is empty in one, holds
    // a letter in another, and in the last has eleven digits, more than the largest id accepted
    // above.
    const char* others[] = {
        "report.pdf.merrowvane-4711-3.tmp",   // not hidden
        ".report.pdf.merrowvane-4711-3.part",
        ".report.pdf.merrowvane-4711.tmp",    // no counter
        ".report.pdf.merrowvane--3.tmp",
        ".report.pdf.merrowvane-47x1-3.tmp",
        ".merrowvane-4711-3.tmp",             // no room for a name
        ".report.pdf.a1b2c3d4.tmp",           // a name of another kind
        ".report.pdf.merrowvane-12345678901-3.tmp",
    };
    for (const char* name : others) EXPECT_EQ(af::temp_name_owner(name), std::nullopt) << name;
}

TEST(Replacement, WhatIsReplacedAndWhatIsWrittenInPlace) {
    // Must be in force before a row creates its files: 0666 & ~022 = 0644 is the mode several rows
    // expect.
    Umask mask(022);
    struct Case {
        const char* what;
        std::function<void(const mvtest::TempDir&)> setup;
        const char* write_to;   // relative to the folder
        const char* lands_in;   // the file that must hold the new content
        // Left empty, the mode comes from the existing file or, for a new one, from the mask.
        std::optional<mode_t> forced_mode;
        mode_t mode;             // of lands_in afterwards
        bool same_inode;         // lands_in kept its inode (written in place)
        // Compared as a whole and in sorted order, so a temporary file left behind fails the row.
        std::vector<std::string> names;  // the folder "d" afterwards
    };
    const Case cases[] = {
        {"a new file gets 0666 less the mask", [](const mvtest::TempDir& t) { t.mkdir("d"); }, "d/new.txt", "d/new.txt", std::nullopt, 0644, false,
         {"new.txt"}},
        {"an existing file keeps its mode",
         [](const mvtest::TempDir& t) { fs::permissions(t.write("d/f.txt", "old"), fs::perms(0640)); }, "d/f.txt",
         "d/f.txt", std::nullopt, 0640, false, {"f.txt"}},
        {"a forced mode replaces it",
         [](const mvtest::TempDir& t) { fs::permissions(t.write("d/f.txt", "old"), fs::perms(0664)); }, "d/f.txt",
         "d/f.txt", 0600, 0600, false, {"f.txt"}},
        {"a link is written through to its file, and stays a link",
         [](const mvtest::TempDir& t) {
             t.write("dots/real.json", "old");
             t.mkdir("d");
             // A relative target counts from the folder that holds the link, so from "d" this
             // leads to dots/real.json. Resolving it against the working directory would miss the
             // file.
             fs::create_symlink("../dots/real.json", t.path() / "d" / "link.json");
         },
         "d/link.json", "dots/real.json", std::nullopt, 0644, false, {"link.json"}},
        {"a chain of links, the last one dangling, creates the file at its end",
         [](const mvtest::TempDir& t) {
             t.mkdir("d");
             t.mkdir("dots");
             // The chain mixes both kinds of target: d/first holds an absolute path to d/second,
             // which holds a relative one to dots/made.json. The folder dots exists, only the file
             // in it does not.
             fs::create_symlink(t.path() / "d" / "second", t.path() / "d" / "first");
             fs::create_symlink("../dots/made.json", t.path() / "d" / "second");
         },
         "d/first", "dots/made.json", std::nullopt, 0644, false, {"first", "second"}},
        {"a file with a second hard link is written in place",
         [](const mvtest::TempDir& t) {
             t.write("d/a.txt", "old");
             // A rename over a.txt would give that name a new inode and leave "old" under b.txt.
             // Looking for the new content under b.txt, the name not written to, shows that both
             // still share one file.
             fs::create_hard_link(t.path() / "d" / "a.txt", t.path() / "d" / "b.txt");
         },
         "d/a.txt", "d/b.txt", std::nullopt, 0644, true, {"a.txt", "b.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mvtest::TempDir t;
        c.setup(t);
        const fs::path lands = t.path() / c.lands_in;
        // Taken before the write, to compare with afterwards. 0 stands for a file that does not
        // exist yet, so a created file counts as having a different inode.
        const ino_t before = fs::exists(lands) ? status_of(lands).st_ino : 0;
        af::write_file_atomic(t.path() / c.write_to, "new content", c.forced_mode);
        EXPECT_EQ(mvtest::read_file(lands), "new content");
        // The mask drops the file type bits of st_mode and keeps the permissions with the setuid,
        // setgid and sticky bits.
        EXPECT_EQ(status_of(lands).st_mode & 07777, c.mode);
        // A temporary file exists while the old one still holds its inode, so after a rename the
        // numbers must differ. Equal numbers mean the bytes went into the old file.
        EXPECT_EQ(status_of(lands).st_ino == before, c.same_inode);
        EXPECT_EQ(names_in(t.path() / "d"), c.names);
        if (fs::exists(t.path() / "dots")) {
            // For the link rows the temporary file would belong beside the real target, so that
            // folder too must end with just the one file.
            EXPECT_EQ(names_in(t.path() / "dots").size(), 1u);
        }
    }
}

TEST(Replacement, TheNewFileKeepsTheUserAttributesOfTheOld) {
    mvtest::TempDir t;
    const fs::path f = t.write("tagged.txt", "old");
    // Not every file system takes user attributes, hence the skip. The length 4 stores "blue"
    // without a final zero byte.
    if (::setxattr(f.c_str(), "user.colour", "blue", 4, 0) != 0) GTEST_SKIP() << "no user attributes here";
    af::write_file_atomic(f, "new");
    // Zeroed because getxattr adds no terminator: the four bytes read are followed by zeros, which
    // EXPECT_STREQ needs.
    char value[16] = {};
    EXPECT_EQ(::getxattr(f.c_str(), "user.colour", value, sizeof value), 4);
    EXPECT_STREQ(value, "blue");
}

TEST(Replacement, NothingChangesUntilTheCommit) {
    mvtest::TempDir t;
    const fs::path f = t.write("f.txt", "old");
    {
        // The scope ends without commit(), so the destructor has to drop the half-written
        // temporary file and leave the old content alone.
        af::Replacement r(f.string());
        ASSERT_EQ(::write(r.fd(), "half", 4), 4);
        EXPECT_FALSE(r.in_place());
        EXPECT_EQ(mvtest::read_file(f), "old");
    }
    EXPECT_EQ(mvtest::read_file(f), "old");
    EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"f.txt"});

    // A refusal comes before anything is created.
    af::ReplaceOptions refuse;
    // The check is handed the status of the existing file. What it throws must leave the
    // constructor with its message unchanged.
    refuse.check_existing = [](const struct stat&) { throw dalvern::Error("refused"); };
    EXPECT_EQ(error_of([&] { af::Replacement r(f.string(), refuse); }), "refused");
    EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"f.txt"});
    // The explicit length 4 keeps the zero byte inside the string. Passed on as a C string, the
    // path would end there and name "/x", another file, so it must be refused.
    EXPECT_EQ(error_of([&] { af::Replacement r(t.str() + std::string("/x\0y", 4)); }),
              "Invalid argument (os error 22)");
}

TEST(Replacement, AFolderWeMayNotWriteToStillTakesTheFileInPlace) {
    mvtest::TempDir t;
    mvtest::open_to_others(t.path());
    const fs::path dir = t.mkdir("locked");
    const fs::path f = t.write("locked/mine.txt", "old");
    // Without write permission on the folder no temporary file can be created in it, while the
    // file itself stays writable for its owner. Set last, since the file had to be created first.
    fs::permissions(dir, fs::perms(0555));
    // A file made by root could not be written by an unprivileged user, so it is given to one.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
    }
    // An error comes back as text in place of the answer, so the comparison below shows its
    // message. The caller uses fd() and commit() alike for both ways of writing.
    const std::string out = mvtest::run_unprivileged([&] {
        try {
            af::Replacement r(f.string());
            const std::string how = r.in_place() ? "in place" : "by rename";
            dalvern::thelib::fd::write_all(r.fd(), "new");
            r.commit();
            return how;
        } catch (const dalvern::Error& e) {
            return std::string(e.what());
        }
    });
    EXPECT_EQ(out, "in place");
    EXPECT_EQ(mvtest::read_file(f), "new");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"mine.txt"});
}

TEST(StaleTempFiles, OnlyThoseNoRunningWriterHoldsAreRemoved) {
    mvtest::TempDir t;
    const pid_t gone = ended_pid();
    const long me = ::getpid();
    auto name = [](const char* file, long pid, int n) { return af::temp_name_beside(file, pid, n); };
    const std::string dead = name("a.bin", gone, 1);
    // This process is running and the file is newer than its start, so the file may still be in
    // use and stays.
    const std::string mine_now = name("b.bin", me, 1);
    const std::string mine_before_start = name("c.bin", me, 2);  // an earlier process of the same id
    // The writer has ended, but a lock is held on the file below, and that alone must keep it.
    const std::string locked = name("d.bin", gone, 2);
    // The partial copy of a folder moved to another file system: removed whole,
    // read-only folders in it too, the file its link leads to kept.
    const std::string folder = name("e", gone, 3);
    const std::string locked_folder = name("h", gone, 4);
    const std::string link = name("i.bin", gone, 5);
    for (const auto& n : {dead, mine_now, mine_before_start, locked}) t.write(n, "partial");
    t.write(folder + "/sub/deep.txt", "copied");
    // Seen from folder/sub, this leads to f.bin in the test folder, which must survive the
    // removal.
    fs::create_symlink("../../f.bin", t.path() / folder / "sub" / "to-user-file");
    // A removal that followed this link would empty the whole test folder.
    fs::create_symlink(t.path(), t.path() / folder / "to-the-folder");
    // Comes after the files inside are made. An ordinary user cannot delete entries from a 0555
    // folder, so the removal has to deal with the mode first.
    fs::permissions(t.path() / folder / "sub", fs::perms(0555));
    t.write(locked_folder + "/x.txt", "being copied");
    fs::create_symlink("f.bin", t.path() / link);
    t.write("f.bin", "user data");
    t.write(".g.bin.a1b2c3d4.tmp", "someone else's");
    // Access and modification time, both ten days back (864000 seconds), long before this process
    // started. The id in the name then cannot mean this process.
    const struct timespec old_times[2] = {{std::time(nullptr) - 86400 * 10, 0}, {std::time(nullptr) - 86400 * 10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (t.path() / mine_before_start).c_str(), old_times, 0), 0);
    // flock belongs to the open file description, so a lock taken here conflicts with one tried
    // through another open(), even in the same process. The descriptor must stay open until the
    // sweep is done.
    const int holder = ::open((t.path() / locked).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const int folder_holder = ::open((t.path() / locked_folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(folder_holder, LOCK_EX), 0);

    mvtest::LogCapture log("info");
    // The four are dead, mine_before_start, folder and link. A folder counts once, whatever it
    // holds.
    EXPECT_EQ(af::remove_stale_temp_files(t.str()), 4u);
    ::close(holder);
    ::close(folder_holder);
    std::vector<std::string> kept = {mine_now, locked, locked_folder, "f.bin", ".g.bin.a1b2c3d4.tmp"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(t.path()), kept);
    EXPECT_EQ(mvtest::read_file(t.path() / "f.bin"), "user data");
    EXPECT_EQ(mvtest::read_file(t.path() / locked_folder / "x.txt"), "being copied");
    EXPECT_TRUE(log.has("INFO", "dalvern::thelib::atomic_file",
                        "Removed the temporary file of an interrupted write: " + (t.path() / dead).string()));
    EXPECT_TRUE(log.has("INFO", "dalvern::thelib::atomic_file",
                        "Removed the temporary folder of an interrupted write: " + (t.path() / folder).string()));
}

TEST(StaleTempFiles, ATempPathBesideIsHiddenNamedForThisProcessAndTidiesTheFolderFirst) {
    mvtest::TempDir t;
    // The leftover is a folder this time, with a file in it, so the tidying must remove more than
    // plain files.
    const std::string leftover = af::temp_name_beside("photo.png", ended_pid(), 1);
    t.write("album/" + leftover + "/half.txt", "half of a copy");
    t.write("album/photo.png", "png");
    const std::string temp = af::temp_path_beside((t.path() / "album" / "photo.png").string());
    const std::string name = fs::path(temp).filename().string();
    EXPECT_EQ(fs::path(temp).parent_path(), t.path() / "album");
    // rfind with position 0 matches only at the start, so this is a prefix test. The counter is
    // left open.
    EXPECT_EQ(name.rfind(".photo.png.merrowvane-", 0), 0u) << name;
    EXPECT_EQ(af::temp_name_owner(name), ::getpid());
    // Only a path is handed out; creating something there is up to the caller.
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(names_in(t.path() / "album"), std::vector<std::string>{"photo.png"});
    // A folder's own name, with or without its final "/", and a bare name.
    EXPECT_EQ(fs::path(af::temp_path_beside((t.path() / "album/").string())).filename().string().rfind(".album.", 0), 0u);
    EXPECT_EQ(af::temp_path_beside("x.zip").rfind(".x.zip.merrowvane-", 0), 0u);
    // The root has no name of its own to build a temporary name from.
    EXPECT_EQ(error_of([] { af::temp_path_beside("/"); }), "Invalid argument (os error 22)");
}

TEST(ReplaceWith, AFileAnotherProgramWroteTakesThePlaceOfTheOldOne) {
    Umask mask(022);
    mvtest::TempDir t;
    const fs::path photo = t.write("photo.jpg", "old content");
    fs::permissions(photo, fs::perms(0600));
    // Remembered instead of skipping, so the rest of the test also runs where user attributes are
    // refused.
    const bool tagged = ::setxattr(photo.c_str(), "user.tag", "holiday", 7, 0) == 0;
    const fs::path written = t.write(".photo.jpg.merrowvane-1-1.tmp", "new content");  // 0644, as programs make them
    af::replace_with(photo.string(), written.string());
    EXPECT_EQ(mvtest::read_file(photo), "new content");
    // The new content arrived in a file with other permissions, so 0600 shows that the old file's
    // mode was carried over.
    EXPECT_EQ(status_of(photo).st_mode & 07777, 0600u);
    EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"photo.jpg"});
    if (tagged) {
        char value[16] = {};
        EXPECT_EQ(::getxattr(photo.c_str(), "user.tag", value, sizeof value), 7);
    }

    // A file with a second name gets the bytes in place; both names see them.
    const fs::path other = t.path() / "other-name.jpg";
    // From here photo.jpg has two names, and a rename would separate them.
    fs::create_hard_link(photo, other);
    const fs::path again = t.write(".photo.jpg.merrowvane-1-2.tmp", "newer");
    af::replace_with(photo.string(), again.string());
    EXPECT_EQ(mvtest::read_file(other), "newer");
    EXPECT_EQ(status_of(photo).st_ino, status_of(other).st_ino);
    // After writing in place no rename has used up the temporary file, so it has to be deleted
    // explicitly.
    EXPECT_FALSE(fs::exists(again));

    // A failure leaves both as they were.
    EXPECT_EQ(error_of([&] { af::replace_with(photo.string(), (t.path() / "missing.tmp").string()); }),
              "No such file or directory (os error 2)");
    EXPECT_EQ(mvtest::read_file(photo), "newer");
}

TEST(StaleTempFiles, TheNextWriteIntoTheFolderRemovesThem) {
    mvtest::TempDir t;
    // Named for out.txt, while the write below goes to other.txt: the sweep covers the folder, not
    // just the leftovers of the same target.
    const std::string leftover = af::temp_name_beside("out.txt", ended_pid(), 7);
    t.write(leftover, "half of it");
    af::write_file_atomic(t.path() / "other.txt", "x");
    EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"other.txt"});
}

TEST(TempFile, IsNamedForItsTargetAndLockedWhileOpen) {
    mvtest::TempDir t;
    af::TempFile tmp((t.path() / "target.txt").string(), 0600);
    EXPECT_EQ(fs::path(tmp.path()).filename().string().rfind(".target.txt.merrowvane-" + std::to_string(::getpid()) + "-", 0),
              0u)
        << tmp.path();
    const int other = ::open(tmp.path().c_str(), O_RDONLY | O_CLOEXEC);
    // LOCK_NB makes the attempt fail at once where it would otherwise wait forever. This is the
    // lock by which a sweep can tell a file in use from a leftover.
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1);
    ::close(other);
}

}  // namespace

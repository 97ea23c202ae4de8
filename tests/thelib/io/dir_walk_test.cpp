/*
 * Builds small trees in temporary folders and checks what a walk over them reports, in which
 * order, and how the callbacks steer it. The walk hands every entry to one callback and listing
 * errors to another, and the action each returns decides whether it goes on, skips a folder or
 * stops. Most tests go through collect(), which copies the entries into a list, and by_path(),
 * which makes them searchable, because the order of names within a folder is not fixed. The rest
 * call the walk directly to look at its result, statuses, open descriptors or errors.
 */
#include "thelib/io/dir_walk.h"

#include "support/test_support.h"
#include "thelib/unprivileged.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace dw = dalvern::thelib::dir_walk;
namespace fs = std::filesystem;

namespace {

// Holds its own copies of the strings, so the record does not depend on the entry after the
// callback returns.
struct Seen {
    std::string path, name;
    dw::Kind kind;
    unsigned depth;
};

// Without decide the walk goes everywhere. Listing errors are passed over, so a test that cares
// about them must call the walk itself.
std::vector<Seen> collect(const std::string& root, const dw::Options& opts = {},
                          std::function<dw::Action(const dw::Entry&)> decide = nullptr) {
    std::vector<Seen> seen;
    dw::walk(
        root, opts,
        [&](const dw::Entry& e) {
            // Recorded before decide is asked, so an entry answered with Skip or Stop is still in
            // the list.
            seen.push_back({std::string(e.path), std::string(e.name), e.kind, e.depth});
            return decide ? decide(e) : dw::Action::Continue;
        },
        [](const dw::WalkError&) { return dw::Action::Continue; });
    return seen;
}

std::map<std::string, Seen> by_path(const std::vector<Seen>& seen) {
    std::map<std::string, Seen> out;
    // emplace keeps the first of two equal paths. A path reported twice therefore makes the map
    // smaller than the list, which the pre-order test uses.
    for (const auto& s : seen) out.emplace(s.path, s);
    return out;
}

// Reading /proc/self/fd opens a descriptor too, and it is part of the count.
int open_fd_count() {
    return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST(DirWalk, PreOrderWithJoinedPathsKindsAndDepths) {
    mvtest::TempDir t;
    t.write("r/a/b/f.txt", "");
    t.write("r/g", "");
    t.mkdir("r/e");
    // The kind reported for a link is that of its target: File here, and Missing for the dangling
    // one below.
    fs::create_symlink(t.path() / "r/g", t.path() / "r/a/glink");
    fs::create_symlink(t.path() / "nowhere", t.path() / "r/dangling");
    const std::string root = t.str() + "/r/";  // a trailing "/" is not doubled

    const auto seen = collect(root);
    ASSERT_FALSE(seen.empty());
    // The root is reported first, at depth 0 and spelled as it was passed in, with its final "/".
    EXPECT_EQ(seen[0].path, root);
    EXPECT_EQ(seen[0].depth, 0u);
    EXPECT_EQ(seen[0].kind, dw::Kind::Dir);

    const auto m = by_path(seen);
    EXPECT_EQ(m.size(), seen.size()) << "an entry was reported twice";
    struct Want {
        std::string rel;
        dw::Kind kind;
        unsigned depth;
    };
    for (const Want& w : std::vector<Want>{{"a", dw::Kind::Dir, 1},
                                           {"a/b", dw::Kind::Dir, 2},
                                           {"a/b/f.txt", dw::Kind::File, 3},
                                           {"a/glink", dw::Kind::File, 2},
                                           {"g", dw::Kind::File, 1},
                                           {"e", dw::Kind::Dir, 1},
                                           {"dangling", dw::Kind::Missing, 1}}) {
        auto it = m.find(root + w.rel);
        ASSERT_NE(it, m.end()) << w.rel;
        EXPECT_EQ(it->second.kind, w.kind) << w.rel;
        EXPECT_EQ(it->second.depth, w.depth) << w.rel;
        EXPECT_EQ(it->second.name, fs::path(w.rel).filename().string());
    }
    // The seven entries above and the root, so nothing else was reported.
    EXPECT_EQ(m.size(), 8u);

    // Pre-order: each entry's folder is the folder met last one level up, so a
    // folder's contents come right after it, in one run.
    std::vector<std::string> last_dir;
    // last_dir[d] is the folder met last at depth d. With a and a/b met it holds three paths; when
    // e follows at depth 1 it shrinks to the root and e. A late entry from a/b, at depth 3, would
    // then exceed the size of 2 and fail.
    for (const auto& s : seen) {
        if (s.depth > 0) {
            ASSERT_LE(s.depth, last_dir.size()) << s.path;
            const std::string& parent = last_dir[s.depth - 1];
            EXPECT_EQ(s.path, parent + (parent.back() == '/' ? "" : "/") + s.name);
        }
        if (s.kind == dw::Kind::Dir) {
            // Drops the deeper folders of the branch just left, so they cannot pass as parents any
            // more.
            last_dir.resize(s.depth + 1);
            last_dir[s.depth] = s.path;
        }
    }
}

TEST(DirWalk, RootThatIsNoDirectory) {
    mvtest::TempDir t;
    const std::string f = t.write("f.bin", "abc").string();
    // A root that is a file is no error: it is the single entry of the walk.
    auto seen = collect(f);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, dw::Kind::File);

    // A missing root comes through the entry callback, as kind Missing with the reason in err, and
    // not through the error callback.
    int err = 0;
    dw::walk(
        t.str() + "/missing", {},
        [&](const dw::Entry& e) {
            err = e.err;
            EXPECT_EQ(e.kind, dw::Kind::Missing);
            return dw::Action::Continue;
        },
        [](const dw::WalkError&) { return dw::Action::Continue; });
    EXPECT_EQ(err, ENOENT);
}

TEST(DirWalk, SkipStopAndDepthLimit) {
    mvtest::TempDir t;
    t.write("r/a/inner.txt", "");
    t.write("r/b/inner.txt", "");
    const std::string root = t.str() + "/r";

    auto skipped = collect(root, {}, [](const dw::Entry& e) {
        // Skip applies to what is inside: the folder itself is still reported, its contents are
        // not.
        return e.name == "a" ? dw::Action::Skip : dw::Action::Continue;
    });
    auto m = by_path(skipped);
    EXPECT_TRUE(m.count(root + "/a"));
    EXPECT_FALSE(m.count(root + "/a/inner.txt"));
    EXPECT_TRUE(m.count(root + "/b/inner.txt"));

    dw::Options top_only;
    // The root is depth 0, so a limit of 1 reports a and b but not the inner.txt files at depth 2.
    top_only.max_depth = 1;
    EXPECT_EQ(collect(root, top_only).size(), 3u);  // r, a, b

    std::size_t calls = 0;
    const bool finished = dw::walk(
        root, {},
        [&](const dw::Entry& e) {
            ++calls;
            // The root is the first call and its first child the second. Stop there must prevent
            // any further call and make the walk return false.
            return e.depth == 1 ? dw::Action::Stop : dw::Action::Continue;
        },
        [](const dw::WalkError&) { return dw::Action::Continue; });
    EXPECT_FALSE(finished);
    EXPECT_EQ(calls, 2u);
}

TEST(DirWalk, WantStatGivesEveryStatus) {
    mvtest::TempDir t;
    t.write("r/five", "12345");
    t.write("r/s/two", "12");
    std::map<std::string, long> sizes;
    dw::Options opts;
    opts.want_stat = true;
    dw::walk(
        t.str() + "/r", opts,
        [&](const dw::Entry& e) {
            // An ASSERT would return without a value, which a callback that must return an action
            // cannot do. Hence EXPECT, and the check for null on the next line.
            EXPECT_NE(e.st, nullptr) << e.path;
            if (e.st && e.kind == dw::Kind::File) sizes[std::string(e.name)] = static_cast<long>(e.st->st_size);
            return dw::Action::Continue;
        },
        [](const dw::WalkError&) { return dw::Action::Continue; });
    EXPECT_EQ(sizes, (std::map<std::string, long>{{"five", 5}, {"two", 2}}));
}

TEST(DirWalk, DeepTreeKeepsFewListingsOpen) {
    mvtest::TempDir t;
    const int levels = 150;
    std::string rel = "r";
    for (int i = 0; i < levels; ++i) {
        t.write(rel + "/f" + std::to_string(i), "");
        // Each level has a link between two plain files, so links are among the entries still
        // unread when a listing has to give up its descriptor.
        fs::create_symlink(t.path() / rel / ("f" + std::to_string(i)), t.path() / rel / ("l" + std::to_string(i)));
        t.write(rel + "/g" + std::to_string(i), "");
        // Goes one level down for the next round. The files of round i are at depth i + 1, so the
        // last ones, with i = 149, are at depth 150.
        rel += "/d";
    }
    const int fds_before = open_fd_count();
    int max_fds = 0;
    std::size_t files = 0, links = 0;
    unsigned deepest = 0;
    dw::walk(
        t.str() + "/r", {},
        [&](const dw::Entry& e) {
            // Links to files have kind File as well, so the first letter of the name tells them
            // apart.
            if (e.kind == dw::Kind::File) (e.name[0] == 'l' ? links : files) += 1;
            deepest = std::max(deepest, e.depth);
            // Counted during the callback, while the listings of the folders above may be open.
            max_fds = std::max(max_fds, open_fd_count());
            return dw::Action::Continue;
        },
        [](const dw::WalkError& e) {
            ADD_FAILURE() << e.path << ": " << e.err;
            return dw::Action::Continue;
        });
    EXPECT_EQ(files, 2u * levels);
    EXPECT_EQ(links, static_cast<std::size_t>(levels));  // read through the status where listings were drained
    EXPECT_EQ(deepest, static_cast<unsigned>(levels));
    // The /proc listing itself takes one descriptor.
    EXPECT_LE(max_fds, fds_before + static_cast<int>(dw::kMaxOpenDirs) + 1);
    // Every listing is closed again when the walk returns.
    EXPECT_EQ(open_fd_count(), fds_before);
}

TEST(DirWalk, EachFolderOnceThroughLinks) {
    mvtest::TempDir t;
    t.write("r/s/f", "");
    // Leads back to a folder above it, so a walk that entered it without remembering where it had
    // been would not end.
    fs::create_directory_symlink(t.path() / "r", t.path() / "r/s/back");
    fs::create_directory_symlink(t.path() / "r/s", t.path() / "r/again");
    const auto seen = collect(t.str() + "/r");
    std::size_t f_seen = 0;
    // The comparison adds 1 or 0. The file can also be named through "again" and "back", but must
    // turn up once.
    for (const auto& s : seen) f_seen += s.name == "f";
    EXPECT_EQ(f_seen, 1u);
    // The links themselves are reported as folders.
    const auto m = by_path(seen);
    const bool back = m.count(t.str() + "/r/s/back") || m.count(t.str() + "/r/again/back");
    EXPECT_TRUE(back);
}

TEST(DirWalk, LinksBelowTheRootAreReportedButNeverEntered) {
    mvtest::TempDir t;
    t.write("outside/secret.txt", "");
    t.write("r/f.txt", "");
    t.write("g.txt", "");
    fs::create_directory_symlink("../outside", t.path() / "r/out");
    fs::create_symlink("../g.txt", t.path() / "r/g");
    // Lies outside r, so it is met only as a root.
    fs::create_directory_symlink(t.path() / "r", t.path() / "rlink");
    // The root itself is followed when it is a link.
    for (const std::string& root : {t.str() + "/r", t.str() + "/rlink"}) {
        std::map<std::string, std::pair<dw::Kind, bool>> seen;
        dw::walk(
            root, {},
            [&](const dw::Entry& e) {
                // With the root cut off, both spellings can be compared with one expected map, in
                // which the root itself has the empty path.
                seen[std::string(e.path.substr(root.size()))] = {e.kind, e.link};
                return dw::Action::Continue;
            },
            [](const dw::WalkError&) { return dw::Action::Continue; });
        // The root counts as no link even when it is reached through one. "/out" is present as a
        // folder and a link, but there is no "/out/secret.txt", so it was not entered.
        const std::map<std::string, std::pair<dw::Kind, bool>> expected = {{"", {dw::Kind::Dir, false}},
                                                                           {"/f.txt", {dw::Kind::File, false}},
                                                                           {"/g", {dw::Kind::File, true}},
                                                                           {"/out", {dw::Kind::Dir, true}}};
        EXPECT_EQ(seen, expected) << root;
    }
}

TEST(DirWalk, ListingErrorsAreReported) {
    mvtest::TempDir t;
    mvtest::open_to_others(t.path());
    t.write("r/locked/x", "");
    t.write("r/other/y", "");
    // Root may read a folder whatever its mode, so the walk below has to run unprivileged for this
    // to cause an error.
    fs::permissions(t.path() / "r/locked", fs::perms::none);
    fs::permissions(t.path() / "r/other", fs::perms::none);
    const std::string root = t.str() + "/r";
    const std::string got = mvtest::run_unprivileged([&] {
        std::vector<std::string> errors;
        dw::walk(
            root, {}, [](const dw::Entry&) { return dw::Action::Continue; },
            [&](const dw::WalkError& e) {
                // Gives "/locked:13:open", for example, where 13 is EACCES on Linux. The site
                // tells a folder that could not be opened from one whose listing broke off.
                errors.push_back(std::string(e.path.substr(root.size())) + ":" + std::to_string(e.err) + ":" +
                                 (e.site == dw::ErrorSite::OpenDir ? "open" : "read"));
                return dw::Action::Continue;
            });
        // The file system decides which of the two folders comes first, so the texts are sorted to
        // make the result fixed.
        std::sort(errors.begin(), errors.end());
        std::string out;
        for (const auto& e : errors) out += e + ";";
        // Stop from the error callback ends the walk at the first one.
        std::size_t n = 0;
        const bool finished = dw::walk(
            root, {}, [](const dw::Entry&) { return dw::Action::Continue; },
            [&](const dw::WalkError&) {
                ++n;
                return dw::Action::Stop;
            });
        // Both results travel back in one string: the errors of the first walk, then the outcome
        // and the number of calls of the second.
        return out + (finished ? " finished " : " stopped ") + std::to_string(n);
    });
    EXPECT_EQ(got, "/locked:13:open;/other:13:open; stopped 1");
}

}  // namespace

// Times get_all_extensions and count_files_and_dirs against `find DIR -type f`
// on trees of many files. Built and run by extensions_bench.sh; not a test.
//
//   extensions_bench WORK_DIR [FILES] [ROUNDS]
//
// Makes (once) WORK_DIR/flat-FILES with FILES files in one folder and
// WORK_DIR/nested-FILES with the same number spread over 100 folders, then reports the best of ROUNDS
// runs of each, after one warm-up run.
#include "thelib/file_path.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. run_find hands it to posix_spawnp so that find
// gets this process's environment.
extern char** environ;

namespace fp = dalvern::thelib::file_path;
using Clock = std::chrono::steady_clock;

namespace {

// Mixed case, one double extension and one empty entry, so one file in 20 has no extension.
const char* const kExts[] = {"jpg", "PNG", "txt", "Md", "pdf", "tar.gz", "cpp", "H", "json", "mp4",
                             "WAV", "docx", "", "svg", "rs", "py", "ts", "log", "csv", "zip"};

// Creates an empty file, or empties an existing one. A failure ends the whole program, so
// make_tree never reaches its marker with a file missing.
void make_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    ::close(fd);
}

// The extension follows from the number alone: 2 gives "file0000002.txt", and 12 hits the empty
// entry and gives "file0000012" with no dot.
std::string file_name(long i) {
    char name[64];
    const char* ext = kExts[i % (sizeof kExts / sizeof kExts[0])];
    std::snprintf(name, sizeof name, "file%07ld%s%s", i, *ext ? "." : "", ext);
    return name;
}

// Makes the tree unless a finished one (marked by DIR.done beside it) is there.
void make_tree(const std::string& dir, long files, int folders) {
    // Kept outside the tree so that the marker is not counted or listed with the files being
    // measured.
    const std::string done = dir + ".done-" + std::to_string(files);
    if (::access(done.c_str(), F_OK) == 0) return;
    fp::create_dir_all(dir);
    for (long i = 0; i < files; ++i) {
        std::string sub = dir;
        if (folders > 1) {
            sub += "/d" + std::to_string(i % folders);
            // The first `folders` numbers each fall in a different folder, so each folder is made
            // just before its first file. With 100 folders and 20 extensions, each folder holds a
            // single extension: d2 gets numbers 2, 102, 202, all "txt".
            if (i < folders) fp::create_dir_all(sub);
        }
        make_file(sub + "/" + file_name(i));
    }
    // Written last: a build that was interrupted has no marker and is done again.
    make_file(done);
}

// Keeps the fastest round, since other load on the machine can only add time.
double best_ms(int rounds, const std::function<void()>& run) {
    run();  // warm-up: the listings come from the cache afterwards
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        run();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (ms < best) best = ms;
    }
    return best;
}

void run_find(const std::string& dir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes to /dev/null, so printing the paths to a terminal or pipe
    // is not part of find's time.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"find", dir, "-type", "f"};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay alive and unchanged until the
    // spawn call returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ) != 0) {
        std::perror("find");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s WORK_DIR [FILES] [ROUNDS]\n", argv[0]);
        return 2;
    }
    const std::string work = argv[1];
    const long files = argc > 2 ? std::atol(argv[2]) : 100000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;

    const std::string flat = work + "/flat-" + std::to_string(files);
    const std::string nested = work + "/nested-" + std::to_string(files);
    std::printf("making trees of %ld files under %s ...\n", files, work.c_str());
    make_tree(flat, files, 1);
    make_tree(nested, files, 100);

    std::printf("%-44s %10s %10s %8s\n", "case (best of rounds)", "ours ms", "find ms", "ratio");
    for (const auto& [label, dir] : {std::pair<std::string, std::string>{"one folder", flat}, {"100 folders", nested}}) {
        std::size_t n_exts = 0;
        const double ext_ms = best_ms(rounds, [&] { n_exts = fp::get_all_extensions({dir}, 500).size(); });
        std::uint64_t nf = 0, nd = 0;
        const double count_ms = best_ms(rounds, [&] {
            // Reset on each run, warm-up included, so that the counts printed below belong to the
            // last run alone.
            nf = nd = 0;
            fp::count_files_and_dirs_to_check_bulk::count_files_and_dirs(std::vector<std::string>{dir}, nf, nd);
        });
        // Measured once per tree; both rows below divide by this same figure, so 5 ms of ours
        // against 20 ms of find prints 0.250.
        const double find_ms = best_ms(rounds, [&] { run_find(dir); });
        std::printf("%-44s %10.2f %10.2f %8.3f\n", ("get_all_extensions, " + label).c_str(), ext_ms, find_ms,
                    ext_ms / find_ms);
        std::printf("%-44s %10.2f %10.2f %8.3f\n", ("count_files_and_dirs, " + label).c_str(), count_ms, find_ms,
                    count_ms / find_ms);
        std::printf("  (%zu entries in the extension set; counted %llu files, %llu dirs before stopping)\n", n_exts,
                    static_cast<unsigned long long>(nf), static_cast<unsigned long long>(nd));
    }
    std::printf("ratio = ours / find; below 1.0 means faster than find\n");
    return 0;
}

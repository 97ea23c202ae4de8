#include "thelib/compress/unpacker.h"

#include "thelib/compress/output_files.h"
#include "thelib/compress/readers.h"
#include "thelib/compress/scratch.h"
#include "thelib/file_path.h"
#include "thelib/io/fd.h"
#include "thelib/json.h"
#include "thelib/log/log.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace dalvern::thelib::compress::unpacker {

namespace {

using namespace output_files;
using readers::kWholeDeflateLimit;
using namespace scratch;

constexpr const char* kTarget = "dalvern::thelib::compress";

constexpr size_t kCopyBufferSize = 1 << 20;   // entry bytes per write

constexpr size_t kMaxWorkers = 8;
// An entry of this size or more is written by a thread of its own while the
// worker decodes it.
constexpr uint64_t kPipedEntryMin = 8ull << 20;
// A bzip2 entry of this size (packed) or more is decoded on several threads.
constexpr uint64_t kParallelBzip2Min = 4ull << 20;
constexpr size_t kMaxReapers = 4;

[[noreturn]] void fail_logged(const std::string& text) {
    DV_ERROR(kTarget, "{}", text);
    throw Error(text);
}

std::mutex g_test_mutex;
UnpackTestSettings g_test_settings;

UnpackTestSettings test_settings() {
    std::lock_guard<std::mutex> lock(g_test_mutex);
    return g_test_settings;
}

// Closes, on threads of its own, the descriptors that keep replaced files
// alive: the last close of a replaced file frees its blocks, which over an
// earlier extraction costs about as much as writing the new file.
class Reaper {
public:
    explicit Reaper(size_t threads) : max_threads_(threads) {}
    ~Reaper() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread& t : threads_) t.join();
        for (const int fd : queue_) ::close(fd);
    }
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;

    void add(UniqueFd fd) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(fd.release());
            wake = idle_ > 0;
            if (!wake && threads_.size() < max_threads_) {
                try {
                    threads_.emplace_back([this] { work(); });
                } catch (const std::system_error&) {
                    // No thread: the descriptors are closed at the end.
                }
            }
        }
        if (wake) cv_.notify_one();
    }

private:
    void work() {
        std::vector<int> batch;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ++idle_;
                cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                --idle_;
                if (queue_.empty()) return;
                const size_t n = std::min<size_t>(queue_.size(), 16);
                batch.assign(queue_.end() - static_cast<std::ptrdiff_t>(n), queue_.end());
                queue_.resize(queue_.size() - n);
            }
            for (const int fd : batch) ::close(fd);
        }
    }

    const size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<int> queue_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stop_ = false;
};

// Writes the pieces of one large entry on a thread of its own, so that
// decoding a piece and writing the one before overlap.
class PieceWriter {
public:
    static constexpr size_t kPieceSize = kCopyBufferSize;
    static constexpr size_t kPieces = 4;

    explicit PieceWriter(int fd) : fd_(fd) {
        for (size_t i = 0; i < kPieces; ++i) free_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kPieceSize));
        thread_ = std::thread([this] { run(); });  // throws std::system_error
    }
    ~PieceWriter() { finish(); }
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;

    // A piece to fill, once one is free.
    std::unique_ptr<uint8_t[]> take() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return !free_.empty(); });
        auto piece = std::move(free_.back());
        free_.pop_back();
        return piece;
    }
    // Queues the first n bytes of `piece` for writing after the ones before.
    void write(std::unique_ptr<uint8_t[]> piece, size_t n) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back({std::move(piece), n});
        }
        cv_.notify_all();
    }
    bool failed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_ != 0;
    }
    // Waits until everything queued is written; answers the errno of the
    // first write that failed, or 0.
    int finish() {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                done_ = true;
            }
            cv_.notify_all();
            thread_.join();
        }
        return error_;
    }

private:
    struct Queued {
        std::unique_ptr<uint8_t[]> piece;
        size_t size;
    };

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
            if (queue_.empty()) return;
            Queued q = std::move(queue_.front());
            queue_.pop_front();
            const bool skip = error_ != 0;
            lock.unlock();
            const int err = skip ? 0 : pwrite_all(fd_, q.piece.get(), q.size, offset_);
            offset_ += q.size;
            lock.lock();
            if (err && !error_) error_ = err;
            free_.push_back(std::move(q.piece));
            cv_.notify_all();
        }
    }

    const int fd_;
    uint64_t offset_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<uint8_t[]>> free_;
    std::deque<Queued> queue_;
    int error_ = 0;
    bool done_ = false;
    std::thread thread_;
};

struct Cancelled {};

class Unpacker {
public:
    Unpacker(const ZipArchive& archive, const std::string& out_dir, int root, Created& created)
        : archive_(archive), out_dir_(out_dir), root_(root), created_(created), dirs_(root, created) {
        for (size_t i = 0; i < archive_.size(); ++i)
            if (!archive_.entry(i).is_dir()) files_.push_back(i);
        slots_ = std::make_unique<Slot[]>(files_.size());
        if (files_.empty()) return;
        const UnpackTestSettings settings = test_settings();
        way_ = settings.named_temp_files ? LinkWay::None : probe_unnamed(root_);
        remove_leftovers(root_);
        sync_replacements_ = replacements_need_sync(root_, settings);
        // Every finished file waiting for its name holds a descriptor.
        struct rlimit rl {};
        const uint64_t fds = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
        ahead_ = static_cast<size_t>(std::clamp<uint64_t>(fds > 256 ? (fds - 256) / 2 : 0, 16, 512));
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const size_t workers = std::min({files_.size(), kMaxWorkers, static_cast<size_t>(cores)});
        decoder_threads_ = std::min(cores, 8u);
        reaper_.emplace(std::min(workers, kMaxReapers));
        try {
            for (size_t t = 0; t < workers; ++t) workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // Fewer threads; with none at all the calling thread unpacks too.
        }
    }

    ~Unpacker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cancel_ = true;
        }
        room_cv_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    Unpacker(const Unpacker&) = delete;
    Unpacker& operator=(const Unpacker&) = delete;

    void run() {
        std::optional<ScratchScope> inline_scratch;
        if (workers_.empty() && !files_.empty()) inline_scratch.emplace();
        size_t k = 0;
        for (size_t i = 0; i < archive_.size(); ++i) {
            const ZipEntry& entry = archive_.entry(i);
            const std::vector<std::string_view> parts = split_components(entry.safe_path);
            if (entry.is_dir()) {
                const int fd = dirs_.open(parts, parts.size());
                if (fd < 0) fail_on("create directory", target_of(entry), detailed_os_error(-fd));
                continue;
            }
            commit(k, entry, parts);
            ++k;
        }
    }

private:
    struct Slot {
        std::atomic<bool> ready{false};
        TempFile temp;
        std::exception_ptr open_error;  // the entry could not be opened
        int create_error = 0;           // the temporary file could not be made
        std::string copy_error;         // decoding or writing failed (detailed)
        bool synced = false;
    };

    // ---- the workers

    void work() {
        ScratchScope scratch;
        struct Held {
            Held() { CoreBudget::get().take(); }
            ~Held() { CoreBudget::get().give_back(); }
        } core;
        for (;;) {
            const size_t k = claim();
            if (k == SIZE_MAX) return;
            try {
                unpack(k, scratch.get());
            } catch (const Cancelled&) {
                return;
            }
            bool wake = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slots_[k].ready.store(true, std::memory_order_release);
                wake = main_waits_for_ == k;
            }
            if (wake) done_cv_.notify_one();
        }
    }

    // The next entry to unpack, not too far ahead of the naming; SIZE_MAX when
    // there is none left or the run is over.
    size_t claim() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (cancel_ || next_ == files_.size()) return SIZE_MAX;
            if (next_ < committed_ + ahead_) return next_++;
            ++waiting_workers_;
            CoreBudget::get().give_back();  // idle meanwhile: a bzip2 reader may use it
            room_cv_.wait(lock);
            CoreBudget::get().take();
            --waiting_workers_;
        }
    }

    void unpack(size_t k, Scratch& scratch) {
        Slot& slot = slots_[k];
        const ZipEntry& entry = archive_.entry(files_[k]);
        std::unique_ptr<ZipEntryReader> reader;
        try {
            reader = archive_.open(files_[k], entry.method == kBzip2 && entry.compressed_size >= kParallelBzip2Min
                                                  ? decoder_threads_
                                                  : 1);
        } catch (...) {
            slot.open_error = std::current_exception();
            return;
        }
        if (const int err = create_temp(root_, way_, slot.temp)) {
            slot.create_error = err;
            return;
        }
        try {
            fill(entry, *reader, slot.temp.fd.get(), scratch);
            if (sync_replacements_ && !entry.safe_path.empty()) {
                struct stat st;
                if (::fstatat(root_, entry.safe_path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
                    !S_ISLNK(st.st_mode)) {
                    if (::fdatasync(slot.temp.fd.get()) != 0) throw ZipDataError::os(errno);
                    slot.synced = true;
                }
            }
        } catch (const ZipDataError& e) {
            slot.copy_error = e.detailed();
        } catch (const std::bad_alloc&) {
            slot.copy_error = detailed_os_error(ENOMEM);
        } catch (const std::exception& e) {
            slot.copy_error = e.what();
        }
    }

    // Writes the entry's bytes into `fd`; what was decoded before a failure is
    // written too. Throws ZipDataError.
    void fill(const ZipEntry& entry, ZipEntryReader& reader, int fd, Scratch& scratch) {
        if (entry.method == kDeflate && entry.size > 0 && entry.size <= kWholeDeflateLimit) {
            // In one piece: libdeflate decodes straight into the buffer.
            const auto size = static_cast<size_t>(entry.size);
            uint8_t* buf = scratch.output.reserve(size);
            size_t have = 0;
            try {
                read_full(reader, buf, size, have);
                uint8_t probe;
                reader.read(&probe, 1);  // the CRC-32 check
            } catch (const ZipDataError&) {
                put(fd, buf, have, 0);
                throw;
            }
            put(fd, buf, have, 0);
            return;
        }
        if (entry.size >= kPipedEntryMin) {
            std::optional<PieceWriter> writer;
            try {
                writer.emplace(fd);
            } catch (const std::system_error&) {
                // No thread for it: written here below.
            }
            if (writer) return fill_piped(reader, *writer);
        }
        uint8_t* buf = scratch.output.reserve(kCopyBufferSize);
        for (uint64_t written = 0;;) {
            size_t have = 0;
            try {
                read_full(reader, buf, kCopyBufferSize, have);
            } catch (const ZipDataError&) {
                put(fd, buf, have, written);
                throw;
            }
            if (have == 0) return;
            put(fd, buf, have, written);
            written += have;
            if (cancel_.load(std::memory_order_relaxed)) throw Cancelled{};
        }
    }

    // As fill, decoding here while `writer` writes what was decoded before.
    void fill_piped(ZipEntryReader& reader, PieceWriter& writer) {
        for (;;) {
            std::unique_ptr<uint8_t[]> piece = writer.take();
            size_t have = 0;
            try {
                read_full(reader, piece.get(), PieceWriter::kPieceSize, have);
            } catch (const ZipDataError&) {
                writer.write(std::move(piece), have);
                if (const int err = writer.finish()) throw ZipDataError::os(err);
                throw;
            }
            if (have == 0) break;
            writer.write(std::move(piece), have);
            if (writer.failed()) break;
            if (cancel_.load(std::memory_order_relaxed)) throw Cancelled{};
        }
        if (const int err = writer.finish()) throw ZipDataError::os(err);
    }

    // Reads until `cap` bytes or the end of the entry; `have` counts what
    // arrived also when a failure is thrown.
    static void read_full(ZipEntryReader& reader, uint8_t* buf, size_t cap, size_t& have) {
        while (have < cap) {
            const size_t got = reader.read(buf + have, cap - have);
            if (got == 0) return;
            have += got;
        }
    }

    static void put(int fd, const uint8_t* data, size_t n, uint64_t offset) {
        if (const int err = pwrite_all(fd, data, n, offset)) throw ZipDataError::os(err);
    }

    // ---- naming, on the calling thread

    Slot& wait_for(size_t k) {
        Slot& slot = slots_[k];
        if (slot.ready.load(std::memory_order_acquire)) return slot;
        std::unique_lock<std::mutex> lock(mutex_);
        main_waits_for_ = k;
        done_cv_.wait(lock, [&] { return slot.ready.load(std::memory_order_acquire); });
        main_waits_for_ = SIZE_MAX;
        return slot;
    }

    std::string target_of(const ZipEntry& entry) const { return file_path::join_path(out_dir_, entry.safe_path); }

    void commit(size_t k, const ZipEntry& entry, const std::vector<std::string_view>& parts) {
        if (workers_.empty()) {
            unpack(k, *t_scratch);
            slots_[k].ready.store(true, std::memory_order_relaxed);
        }
        Slot& slot = wait_for(k);
        if (slot.open_error) std::rethrow_exception(slot.open_error);
        int parent = root_;
        if (parts.size() > 1) {
            parent = dirs_.open(parts, parts.size() - 1);
            if (parent < 0) {
                const std::string parent_path = file_path::parent_of(target_of(entry)).value_or(out_dir_);
                fail_on("create directory", parent_path, detailed_os_error(-parent));
            }
        }
        // A name without ordinary components points at the output folder itself.
        if (parts.empty()) fail_on("create file", target_of(entry), detailed_os_error(EISDIR));
        if (slot.create_error) fail_on("create file", target_of(entry), detailed_os_error(slot.create_error));
        // What was decoded of a damaged entry is never given a name: the run
        // fails here and takes back what it made.
        if (!slot.copy_error.empty()) fail_on("copy file", target_of(entry), slot.copy_error);
        const std::string leaf(parts.back());
        bool named_new = false;
        try {
            if (const int err = place(slot, parent, leaf, named_new))
                fail_on("create file", target_of(entry), detailed_os_error(err));
        } catch (const ZipDataError& e) {
            fail_on("copy file", target_of(entry), e.detailed());
        }
        if (named_new) created_.inside.push_back({entry.safe_path, false});
        slot.temp = TempFile();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            committed_ = k + 1;
            if (waiting_workers_ == 0) return;
        }
        room_cv_.notify_one();
    }

    // Gives the slot's file the name `leaf` in `parent`, replacing an existing
    // file; `named_new` tells whether the name was free. Answers errno for a
    // name that cannot be given (a link or a folder is never replaced); throws
    // ZipDataError when copying into a file with several links fails.
    int place(Slot& slot, int parent, const std::string& leaf, bool& named_new) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            // Over an earlier extraction most names are taken: then look first.
            if (!expect_existing_) {
                const int err = add_name(slot.temp, parent, leaf);
                if (err == 0) {
                    named_new = true;
                    return 0;
                }
                if (err == EXDEV) {
                    // The folder lies on another file system: copy the file there.
                    TempFile moved;
                    if (const int cerr = create_temp(parent, probe_way(parent), moved)) return cerr;
                    if (const int cerr = copy_contents(slot.temp.fd.get(), moved.fd.get())) throw ZipDataError::os(cerr);
                    slot.temp = std::move(moved);
                    slot.synced = false;
                    continue;
                }
                if (err != EEXIST) return err;
                expect_existing_ = true;
            }
            struct stat st;
            if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) return errno;
                expect_existing_ = false;  // a new name after all
                continue;
            }
            if (S_ISLNK(st.st_mode)) return ELOOP;
            if (S_ISDIR(st.st_mode)) return EISDIR;
            if (S_ISREG(st.st_mode) && st.st_nlink > 1) return write_in_place(slot, parent, leaf);
            return replace(slot, parent, leaf, st);
        }
        return EEXIST;
    }

    LinkWay probe_way(int dir) const { return way_ == LinkWay::None ? LinkWay::None : probe_unnamed(dir); }

    // Links the file under `leaf` when that name is free; EEXIST when it is not.
    int add_name(TempFile& temp, int parent, const std::string& leaf) {
        if (temp.name.empty()) return link_unnamed(way_, temp.fd.get(), parent, leaf.c_str());
        if (::renameat2(temp.dir, temp.name.c_str(), parent, leaf.c_str(), RENAME_NOREPLACE) == 0) {
            temp.name.clear();
            return 0;
        }
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // No RENAME_NOREPLACE here: test first (another process could win the race).
        struct stat st;
        if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
        if (::renameat(temp.dir, temp.name.c_str(), parent, leaf.c_str()) != 0) return errno;
        temp.name.clear();
        return 0;
    }

    int replace(Slot& slot, int parent, const std::string& leaf, const struct stat& old) {
        TempFile& temp = slot.temp;
        if (S_ISREG(old.st_mode) && ::fchmod(temp.fd.get(), old.st_mode & 0777) != 0) return errno;
        if (sync_replacements_ && !slot.synced && ::fdatasync(temp.fd.get()) != 0) return errno;
        if (temp.name.empty()) {
            // A file without a name gets a temporary one beside the old file first.
            int err = EEXIST;
            for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
                std::string name = new_temp_name();
                err = link_unnamed(way_, temp.fd.get(), parent, name.c_str());
                if (err == 0) {
                    temp.dir = parent;
                    temp.name = std::move(name);
                }
            }
            if (err) return err;
        }
        // Keeps the old file alive past the rename, for the reaper to let go.
        UniqueFd old_fd(::openat(parent, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (::renameat(temp.dir, temp.name.c_str(), parent, leaf.c_str()) != 0) return errno;
        temp.name.clear();
        if (old_fd.valid()) reaper_->add(std::move(old_fd));
        return 0;
    }

    // A file with more than one link is written where it is, so that its other
    // names see the new content too.
    int write_in_place(Slot& slot, int parent, const std::string& leaf) {
        UniqueFd out(::openat(parent, leaf.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
        if (!out.valid()) return errno;
        if (const int err = copy_contents(slot.temp.fd.get(), out.get())) throw ZipDataError::os(err);
        if (const int err = out.try_close()) throw ZipDataError::os(err);
        return 0;
    }

    const ZipArchive& archive_;
    const std::string& out_dir_;
    const int root_;
    Created& created_;
    DirOpener dirs_;
    std::vector<size_t> files_;  // indices of the file entries, in archive order
    std::unique_ptr<Slot[]> slots_;
    LinkWay way_ = LinkWay::None;
    bool sync_replacements_ = false;
    size_t ahead_ = 16;
    unsigned decoder_threads_ = 1;
    bool expect_existing_ = false;  // the last name given was taken already
    std::optional<Reaper> reaper_;

    std::mutex mutex_;
    std::condition_variable room_cv_;  // workers waiting for the naming to catch up
    std::condition_variable done_cv_;  // the naming waiting for an entry
    size_t next_ = 0;       // the next slot to claim
    size_t committed_ = 0;  // slots named so far
    size_t waiting_workers_ = 0;
    size_t main_waits_for_ = SIZE_MAX;
    std::atomic<bool> cancel_{false};
    std::vector<std::thread> workers_;
};

}  // namespace

std::string quote_path(std::string_view path) { return json::debug_str(path); }

// "Failed to <what> <quoted path>: <detail>", logged and thrown.
[[noreturn]] void fail_on(const char* what, const std::string& path, const std::string& detail) {
    fail_logged(fmt::format("Failed to {} {}: {}", what, quote_path(path), detail));
}

void unpack(const ZipArchive& archive, const std::string& out_dir, int root, Created& created) {
    Unpacker(archive, out_dir, root, created).run();
}

}  // namespace dalvern::thelib::compress::unpacker

namespace dalvern::thelib::compress {

void set_unpack_test_settings(const UnpackTestSettings& settings) {
    std::lock_guard<std::mutex> lock(unpacker::g_test_mutex);
    unpacker::g_test_settings = settings;
}

}  // namespace dalvern::thelib::compress

#include "thelib/image/worker.h"

#include "thelib/base/error.h"
#include "thelib/image/limits.h"
#include "thelib/image/worker_protocol.h"
#include "thelib/io/fd.h"
#include "thelib/log/log.h"
#include "thelib/sys.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace dalvern::thelib::image::worker {

namespace {

namespace fs = std::filesystem;
namespace proto = protocol;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "dalvern::thelib::image_worker";
// Idle workers kept for the next calls; more are told to go.
constexpr std::size_t kMaxIdle = 4;
// The wall-clock bound is the time limit plus this much: a worker that spins is
// normally stopped by its CPU limit first, which says so more precisely.
constexpr auto kWallGrace = std::chrono::seconds(2);

struct Worker {
    pid_t pid = -1;
    fd::UniqueFd sock;
    Clock::time_point idle_since;
};

// The wait status of a worker that has ended or is ending, or -1 when it cannot
// be had (already reaped elsewhere).
int reap(pid_t pid) {
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) return status;
        if (r < 0 && errno == EINTR) continue;
        return -1;
    }
}

// An idle worker ends at the end of its input; a busy one is killed.
int dismiss(Worker& w, bool kill) {
    if (kill && w.pid > 0) ::kill(w.pid, SIGKILL);
    w.sock.reset();
    const int status = w.pid > 0 ? reap(w.pid) : -1;
    w.pid = -1;
    return status;
}

// The two worker programs: raster decoders, and SVG.
enum class Kind { Decoder, Svg };

Worker spawn_here(Kind kind) {
    const std::string path = worker_path(kind == Kind::Svg ? kSvgWorkerName : kWorkerName);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        throw Error(fmt::format("Cannot start the image worker {}: {}", path, os_error_text(errno)));
    fd::UniqueFd ours(sv[0]);
    fd::UniqueFd theirs(sv[1]);
    // dup2 onto the same number would keep close-on-exec set.
    if (theirs.get() == proto::kSocketFd) theirs.reset(::fcntl(sv[1], F_DUPFD_CLOEXEC, 10));
    if (!theirs.valid())
        throw Error(fmt::format("Cannot start the image worker {}: {}", path, os_error_text(errno)));

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), proto::kSocketFd);
    // What librsvg or a decoder prints on the way down would only mix into this
    // program's own output; the crash is reported by this side instead.
    for (int std_fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&actions, std_fd, "/dev/null", std_fd == STDIN_FILENO ? O_RDONLY : O_WRONLY,
                                         0);
    // Nothing else of ours: a descriptor without close-on-exec that this process
    // got from whoever started it (the pipe of a shell reading its output) would
    // otherwise stay open for as long as the worker lives.
    posix_spawn_file_actions_addclosefrom_np(&actions, proto::kSocketFd + 1);
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The worker ends when this process does, and checks that it is still ours.
    std::string arg0 = path, arg1 = "--serve", arg2 = std::to_string(::getpid());
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw Error(fmt::format("Cannot start the image worker {}: {}", path, os_error_text(rc)));
    DV_DEBUG(kTarget, "Started image worker {} ({})", pid, path);
    Worker w;
    w.pid = pid;
    w.sock = std::move(ours);
    return w;
}

// Workers are started from one thread that lives as long as the process: a
// worker asks to be killed when its parent goes, and the system takes the
// thread that started it for its parent, so a worker started by a thread that
// ends first (a test's thread, a pool's thread that retires) would go with it.
class Spawner {
public:
    Worker spawn(Kind kind) {
        std::packaged_task<Worker()> task([kind] { return spawn_here(kind); });
        std::future<Worker> started = task.get_future();
        {
            const std::lock_guard lock(mutex_);
            if (owner_ != ::getpid()) {
                // A forked copy of this process has no such thread yet.
                owner_ = ::getpid();
                running_ = false;
                queue_.clear();
            }
            if (!running_) {
                try {
                    std::thread(&Spawner::serve, this).detach();
                } catch (const std::system_error& e) {
                    throw Error(fmt::format("Cannot start the image worker: {}", e.what()));
                }
                running_ = true;
            }
            queue_.push_back(std::move(task));
        }
        wake_.notify_one();
        return started.get();
    }

private:
    [[noreturn]] void serve() {
        for (;;) {
            std::packaged_task<Worker()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<Worker()>> queue_;
    bool running_ = false;
    pid_t owner_ = ::getpid();
};

// Never destroyed, like its thread.
Worker spawn(Kind kind) {
    static Spawner* spawner = new Spawner;
    return spawner->spawn(kind);
}

class Pool {
public:
    explicit Pool(Kind kind) : kind_(kind) {}

    Worker take() {
        std::vector<Worker> stale;
        Worker found;
        {
            const std::lock_guard lock(mutex_);
            if (owner_ != ::getpid()) {
                // A forked copy of this process: those workers belong to the
                // parent. Close our copies of their sockets and start afresh.
                idle_.clear();
                owner_ = ::getpid();
            }
            const auto now = Clock::now();
            while (!idle_.empty()) {
                Worker w = std::move(idle_.back());
                idle_.pop_back();
                if (now - w.idle_since < std::chrono::seconds(proto::kTrustedIdleSeconds)) {
                    found = std::move(w);
                    break;
                }
                stale.push_back(std::move(w));
            }
        }
        for (Worker& w : stale) dismiss(w, false);
        if (found.pid > 0) return found;
        return spawn(kind_);
    }

    void give_back(Worker w) {
        std::vector<Worker> extra;
        {
            const std::lock_guard lock(mutex_);
            if (owner_ != ::getpid()) return;  // dismissed by ~Worker closing its socket
            w.idle_since = Clock::now();
            idle_.push_back(std::move(w));
            while (idle_.size() > kMaxIdle) {
                extra.push_back(std::move(idle_.front()));
                idle_.erase(idle_.begin());
            }
        }
        for (Worker& e : extra) dismiss(e, false);
    }

private:
    const Kind kind_;
    std::mutex mutex_;
    std::vector<Worker> idle_;
    pid_t owner_ = ::getpid();
};

// Never destroyed: calls may still be running on other threads at exit, and the
// workers end by themselves once this process has gone.
Pool& pool(Kind kind) {
    static Pool* decoders = new Pool(Kind::Decoder);
    static Pool* svg = new Pool(Kind::Svg);
    return kind == Kind::Svg ? *svg : *decoders;
}

std::string death_message(int status, const limits::Limits& limits, const char* what) {
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == proto::kExitOutOfMemory)
        return limits::memory_message(limits.max_memory_mib);
    if (status != -1 && WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (sig == SIGXCPU) return limits::time_message(limits.time_limit_seconds);
        const char* name = ::sigdescr_np(sig);
        return fmt::format("The {} crashed (signal {}, {})", what, sig, name ? name : "unknown");
    }
    if (status != -1 && WIFEXITED(status))
        return fmt::format("The {} stopped unexpectedly (exit code {})", what, WEXITSTATUS(status));
    return fmt::format("The {} stopped unexpectedly", what);
}

// A worker that has answered a job, until it is given back to the pool (or,
// when it said it is leaving, told to go).
class Lease {
public:
    Lease(Kind kind, Worker w, proto::Response response, fd::UniqueFd data)
        : kind_(kind), worker_(std::move(w)), response_(response), data_(std::move(data)) {}
    Lease(Lease&& other) noexcept
        : kind_(other.kind_), worker_(std::move(other.worker_)), response_(other.response_),
          data_(std::move(other.data_)) {
        other.worker_.pid = -1;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
        if (worker_.pid <= 0) return;
        if (response_.retire) {
            dismiss(worker_, false);
        } else {
            pool(kind_).give_back(std::move(worker_));
        }
    }
    const proto::Response& response() const { return response_; }
    int data() const { return data_.get(); }
    Worker& worker() { return worker_; }
    // After a failure that leaves the worker in an unknown state.
    void kill() { dismiss(worker_, true); }

private:
    Kind kind_;
    Worker worker_;
    proto::Response response_;
    fd::UniqueFd data_;
};

// Called with a SizeHint that comes before the answer.
using HintHandler = std::function<void(const proto::Response&)>;

// Runs one job in a worker and answers the worker with its successful response.
// A failed job, a worker that dies, and one past the time limit throw their
// messages.
Lease run_job(Kind kind, proto::Request request, std::string_view text, int pass_fd, const char* what,
              const HintHandler& on_hint = {}) {
    const limits::Limits limits = limits::current();
    request.max_pixels = limits.max_pixels;
    request.max_memory_mib = limits.max_memory_mib;
    request.time_limit_seconds = limits.time_limit_seconds;

    for (int attempt = 0;; ++attempt) {
        Worker w = pool(kind).take();
        if (const int err = proto::send_packet(w.sock.get(), request, text, pass_fd)) {
            dismiss(w, true);
            // An idle worker that went away in the meantime: try a new one, once.
            if (attempt == 0 && (err == EPIPE || err == ECONNRESET)) continue;
            throw Error(fmt::format("Cannot reach the image worker: {}", os_error_text(err)));
        }

        const auto deadline = Clock::now() + std::chrono::seconds(limits.time_limit_seconds) + kWallGrace;
        proto::Response response;
        std::string message;
        int received = -1;
        int err = 0;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                DV_ERROR(kTarget, "Image worker {} killed after {} s", w.pid, limits.time_limit_seconds);
                dismiss(w, true);
                throw Error(limits::time_message(limits.time_limit_seconds));
            }
            pollfd p{w.sock.get(), POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
            if (n < 0 && errno != EINTR) {
                err = errno;
                dismiss(w, true);
                throw Error(fmt::format("Cannot reach the image worker: {}", os_error_text(err)));
            }
            if (n <= 0) continue;
            err = proto::receive_packet(w.sock.get(), response, message, received);
            if (err == 0 && response.status == proto::Status::SizeHint) {
                if (received >= 0) ::close(received);
                if (on_hint) on_hint(response);
                continue;
            }
            break;
        }
        fd::UniqueFd data(received);
        if (err == ECONNRESET) {
            const pid_t pid = w.pid;
            const int status = dismiss(w, false);
            // Ended cleanly without an answer: it was leaving as the job came.
            if (attempt == 0 && status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
            std::string why = death_message(status, limits, what);
            DV_ERROR(kTarget, "Image worker {} ended during a job: {}", pid, why);
            throw Error(std::move(why));
        }
        if (err != 0) {
            dismiss(w, true);
            throw Error(fmt::format("Cannot reach the image worker: {}", os_error_text(err)));
        }
        Lease lease(kind, std::move(w), response, std::move(data));
        if (response.status != proto::Status::Ok) throw Error(message);
        return lease;
    }
}

// The `size` bytes of the answer's memory file.
void read_data(const Lease& lease, void* out, std::size_t size) {
    if (lease.data() < 0 || proto::read_memory_file(lease.data(), out, size) != 0)
        throw Error("The image worker answered without its data");
}

std::atomic<bool> g_through_memory_file{false};

// Copies the decoded pixels out of the worker into `out`: straight from its
// memory, or, where the system does not allow that, through a memory file.
void copy_pixels(Lease& lease, std::uint8_t* out, std::size_t size) {
    Worker& w = lease.worker();
    std::size_t done = 0;
    while (done < size && !g_through_memory_file.load()) {
        iovec local{out + done, size - done};
        iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(lease.response().address) + done), size - done};
        const ssize_t n = ::process_vm_readv(w.pid, &local, 1, &remote, 1, 0);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    proto::Request next;
    next.job = done == size ? proto::Job::Release : proto::Job::Transfer;
    if (const int err = proto::send_packet(w.sock.get(), next, {}, -1)) {
        lease.kill();
        throw Error(fmt::format("Cannot reach the image worker: {}", os_error_text(err)));
    }
    if (done == size) return;

    proto::Response response;
    std::string message;
    int received = -1;
    const int err = proto::receive_packet(w.sock.get(), response, message, received);
    const fd::UniqueFd data(received);
    if (err != 0 || response.status != proto::Status::Ok || response.data_size != size || !data.valid() ||
        proto::read_memory_file(data.get(), out, size) != 0) {
        lease.kill();
        throw Error(err == 0 && !message.empty() ? message : "The image worker answered without its data");
    }
}

}  // namespace

void copy_through_memory_file_for_testing(bool on) { g_through_memory_file.store(on); }

std::string worker_path(const char* name) {
    std::error_code ec;
    const fs::path beside = sys::get_exe_dir() / name;
    if (fs::exists(beside, ec)) return beside.string();
#ifdef MERROWVANE_BUILD_DIR
    // Programs run from the build tree (the tests, the benchmark drivers).
    const fs::path built = fs::path(MERROWVANE_BUILD_DIR) / name;
    if (fs::exists(built, ec)) return built.string();
#endif
    return beside.string();
}

image::DecodedImage decode(int fd, image::ImageFormat format) {
    proto::Request request;
    request.job = proto::Job::Decode;
    request.format = static_cast<std::uint32_t>(format);
    // The memory for a large image is made ready while the worker decodes it.
    image::Buffer prepared;
    std::uint64_t prepared_size = 0;
    const auto on_hint = [&](const proto::Response& hint) {
        if (prepared || hint.data_size > image::kMaxDecodedBytes) return;
        try {
            prepared = image::allocate_bytes(static_cast<std::size_t>(hint.data_size), /*prefault=*/true);
            prepared_size = hint.data_size;
        } catch (const Error&) {
            // Left to the copy, which reports it.
        }
    };
    Lease lease = run_job(Kind::Decoder, request, {}, fd, "image decoder", on_hint);
    const proto::Response& r = lease.response();
    if (r.layout > static_cast<std::uint32_t>(image::PixelLayout::Rgba32F)) {
        lease.kill();
        throw Error("The image worker answered an unknown pixel layout");
    }
    const auto layout = static_cast<image::PixelLayout>(r.layout);
    const std::uint64_t expected = static_cast<std::uint64_t>(r.width) * r.height * image::channel_count(layout) *
                                   image::bytes_per_sample(layout);
    if (r.data_size != expected || expected > image::kMaxDecodedBytes) {
        lease.kill();
        throw Error("The image worker answered a wrong pixel count");
    }
    image::Buffer pixels =
        prepared_size == expected ? std::move(prepared) : image::allocate_bytes(static_cast<std::size_t>(expected));
    copy_pixels(lease, pixels.get(), static_cast<std::size_t>(expected));
    return image::DecodedImage::from_buffer(r.width, r.height, layout, std::move(pixels));
}

svg::RenderResult render_svg(std::string_view svg, std::uint32_t width, std::uint32_t height,
                             const std::optional<std::string>& base_file) {
    fd::UniqueFd text(::memfd_create("merrowvane-svg", MFD_CLOEXEC));
    if (!text.valid()) throw_os_error(errno);
    fd::write_all(text.get(), svg);

    std::string base;
    if (base_file && !base_file->empty()) {
        // The worker's working folder is not necessarily ours.
        std::error_code ec;
        const fs::path abs = fs::absolute(*base_file, ec);
        base = ec ? *base_file : abs.string();
        if (base.size() > proto::kMaxText) throw_os_error(ENAMETOOLONG);
    }
    proto::Request request;
    request.job = proto::Job::RenderSvg;
    request.width = width;
    request.height = height;
    request.data_size = svg.size();
    request.text_size = static_cast<std::uint32_t>(base.size());
    const Lease lease = run_job(Kind::Svg, request, base, text.get(), "SVG renderer");

    svg::RenderResult result;
    result.width = lease.response().width;
    result.height = lease.response().height;
    try {
        result.png.resize(static_cast<std::size_t>(lease.response().data_size));
    } catch (const std::bad_alloc&) {
        throw Error(image::kOutOfMemoryMessage);
    } catch (const std::length_error&) {
        throw Error(image::kOutOfMemoryMessage);
    }
    read_data(lease, result.png.data(), result.png.size());
    return result;
}

}  // namespace dalvern::thelib::image::worker

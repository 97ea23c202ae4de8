// mv-image-worker and mv-svg-worker: decode raster images, or render SVG, for
// the program, one job at a time, under the limits each request carries
// (thelib/image/worker.h). One source, built twice (MERROWVANE_SVG_WORKER), so
// that each program links only its own libraries.
//
//   mv-image-worker --serve PID    (started by the program PID, socket on descriptor 3)
//   mv-svg-worker --serve PID
//
// Jobs come as packets on descriptor 3 (thelib/image/worker_protocol.h); the
// worker ends at the end of that input, after a long idle time, and at once
// when the program that started it ends, even in the middle of a job. Before each
// job it sets the pixel limit, an address-space limit of what it has mapped
// plus the memory limit, and a CPU-time limit; a job that runs out of memory
// is answered with the memory limit's message, or, when the failure takes the
// worker down (librsvg aborts on a failed allocation), the worker ends with the
// exit code that says so. Decoded pixels stay here until the program has copied
// them (see image/worker_protocol.h).
#include "thelib/base/error.h"
#include "thelib/image.h"
#include "thelib/image/limits.h"
#include "thelib/image/worker_protocol.h"
#include "thelib/io/fd.h"
#include "thelib/log/log.h"
#include "thelib/svg.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Set when an allocation fails: malloc and friends are replaced below by thin
// wrappers around glibc's own, so that a failure inside any library is seen.
volatile sig_atomic_t g_alloc_failed = 0;

}  // namespace

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t size) {
    void* p = __libc_malloc(size);
    if (!p) g_alloc_failed = 1;
    return p;
}
void* calloc(std::size_t n, std::size_t size) {
    void* p = __libc_calloc(n, size);
    if (!p && n != 0 && size != 0) g_alloc_failed = 1;
    return p;
}
void* realloc(void* old, std::size_t size) {
    void* p = __libc_realloc(old, size);
    if (!p && size != 0) g_alloc_failed = 1;
    return p;
}
void* memalign(std::size_t align, std::size_t size) {
    void* p = __libc_memalign(align, size);
    if (!p) g_alloc_failed = 1;
    return p;
}
void* aligned_alloc(std::size_t align, std::size_t size) { return memalign(align, size); }
int posix_memalign(void** out, std::size_t align, std::size_t size) {
    if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
    void* p = memalign(align, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}

#ifdef MERROWVANE_SVG_WORKER
// While a drawing is rendered, librsvg opens the files it refers to (images,
// style sheets, other drawings) by name, through GIO or on its own. A FIFO
// among them would hold the render until the time limit, a device would be read
// without end: such opens go without blocking, and what is neither a file nor a
// folder is refused as a file that cannot be opened, which leaves that part of
// the drawing out. open and its variants are replaced below, as malloc is above.
namespace {

volatile sig_atomic_t g_rendering = 0;

int open_checked(int dir, const char* path, int flags, mode_t mode) {
    if (!g_rendering || (flags & O_ACCMODE) != O_RDONLY || (flags & (O_PATH | O_CREAT | O_DIRECTORY)) != 0)
        return static_cast<int>(::syscall(SYS_openat, dir, path, flags, mode));
    const int fd = static_cast<int>(::syscall(SYS_openat, dir, path, flags | O_NONBLOCK, mode));
    if (fd < 0) return fd;
    struct stat st;
    if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The mode argument, which follows only when the flags create a file.
#define MV_OPEN_MODE(flags)                                                   \
    mode_t mode = 0;                                                          \
    if (((flags) & O_CREAT) != 0 || ((flags) & O_TMPFILE) == O_TMPFILE) {     \
        va_list ap;                                                           \
        va_start(ap, flags);                                                  \
        mode = static_cast<mode_t>(va_arg(ap, unsigned));                     \
        va_end(ap);                                                           \
    }

}  // namespace

extern "C" {
int open(const char* path, int flags, ...) {
    MV_OPEN_MODE(flags)
    return open_checked(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    MV_OPEN_MODE(flags)
    return open_checked(AT_FDCWD, path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
    MV_OPEN_MODE(flags)
    return open_checked(dir, path, flags, mode);
}
int openat64(int dir, const char* path, int flags, ...) {
    MV_OPEN_MODE(flags)
    return open_checked(dir, path, flags, mode);
}
// The forms that libraries built with _FORTIFY_SOURCE call when no mode is passed.
int __open_2(const char* path, int flags) { return open_checked(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return open_checked(AT_FDCWD, path, flags, 0); }
int __openat_2(int dir, const char* path, int flags) { return open_checked(dir, path, flags, 0); }
int __openat64_2(int dir, const char* path, int flags) { return open_checked(dir, path, flags, 0); }
}
#undef MV_OPEN_MODE
#endif

// Nothing is logged here: a worker has no log of its own, and what goes wrong
// in a job goes back to the program in the answer, which the program logs.
namespace dalvern::log {
bool enabled(Level, std::string_view) { return false; }
void write(Level, std::string_view, std::string_view) {}
}  // namespace dalvern::log

namespace {

using namespace dalvern;
using namespace dalvern::thelib;
namespace proto = image::worker::protocol;

// A fatal signal after a failed allocation is the memory limit at work.
void on_fatal_signal(int sig) {
    if (g_alloc_failed) ::_exit(proto::kExitOutOfMemory);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void set_limit(int resource, rlim_t soft) {
    struct rlimit l;
    if (::getrlimit(resource, &l) != 0) return;
    l.rlim_cur = l.rlim_max == RLIM_INFINITY ? soft : std::min(soft, l.rlim_max);
    ::setrlimit(resource, &l);
}

// Bytes of address space mapped now.
std::uint64_t mapped_bytes() {
    const fd::UniqueFd f(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
    char buf[128] = {};
    if (!f.valid() || ::read(f.get(), buf, sizeof buf - 1) <= 0) return 0;
    return std::strtoull(buf, nullptr, 10) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void apply_limits(const proto::Request& r) {
    image::set_pixel_limit(r.max_pixels);
    set_limit(RLIMIT_AS, static_cast<rlim_t>(mapped_bytes() + (r.max_memory_mib << 20)));
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    const rlim_t used = static_cast<rlim_t>(use.ru_utime.tv_sec + use.ru_stime.tv_sec + 1);
    set_limit(RLIMIT_CPU, used + static_cast<rlim_t>(r.time_limit_seconds));
    g_alloc_failed = 0;
}

void lift_limits() {
    set_limit(RLIMIT_AS, RLIM_INFINITY);
    set_limit(RLIMIT_CPU, RLIM_INFINITY);
}

// A memory file holding `bytes`.
fd::UniqueFd memory_file_with(const void* data, std::size_t size) {
    fd::UniqueFd f(::memfd_create("merrowvane-result", MFD_CLOEXEC));
    if (!f.valid()) throw std::bad_alloc();
    if (fd::try_write_all(f.get(), data, size) != 0) throw std::bad_alloc();
    return f;
}

struct Answer {
    proto::Response response;
    std::string message;
    fd::UniqueFd data;
};

// The image of the last Decode, kept until the program has copied it.
image::DecodedImage g_held;

#ifndef MERROWVANE_SVG_WORKER
bool g_hint_sent = false;

// The first large image a decode allocates is the one it answers, mostly: its
// size goes to the program at once.
void send_size_hint(std::uint32_t width, std::uint32_t height, image::PixelLayout layout) {
    const std::uint64_t bytes = std::uint64_t{width} * height * image::channel_count(layout) *
                                image::bytes_per_sample(layout);
    if (g_hint_sent || bytes < proto::kSizeHintBytes) return;
    g_hint_sent = true;
    proto::Response hint;
    hint.status = proto::Status::SizeHint;
    hint.width = width;
    hint.height = height;
    hint.layout = static_cast<std::uint32_t>(layout);
    hint.data_size = bytes;
    proto::send_packet(proto::kSocketFd, hint, {}, -1);
}

void decode(const proto::Request& r, int input, Answer& a) {
    if (input < 0 || r.format > static_cast<std::uint32_t>(image::ImageFormat::Pnm))
        throw Error("The image worker got a malformed request");
    g_hint_sent = false;
    g_held = image::decode_file(input, static_cast<image::ImageFormat>(r.format));
    a.response.width = g_held.width();
    a.response.height = g_held.height();
    a.response.layout = static_cast<std::uint32_t>(g_held.layout());
    a.response.data_size = g_held.size_bytes();
    a.response.address = reinterpret_cast<std::uintptr_t>(g_held.data());
}

void transfer(Answer& a) {
    if (!g_held.data()) throw Error("The image worker holds no image");
    a.data = memory_file_with(g_held.data(), g_held.size_bytes());
    a.response.data_size = g_held.size_bytes();
    g_held = image::DecodedImage();
}

#else
void render(const proto::Request& r, int input, const std::string& base, Answer& a) {
    if (input < 0) throw Error("The image worker got a malformed request");
    std::string text;
    try {
        text.resize(static_cast<std::size_t>(r.data_size));
    } catch (const std::length_error&) {
        throw std::bad_alloc();
    }
    if (proto::read_memory_file(input, text.data(), text.size()) != 0)
        throw Error("The image worker got a malformed request");
    const std::optional<std::string> base_file = base.empty() ? std::nullopt : std::optional<std::string>(base);
    struct Rendering {
        Rendering() { g_rendering = 1; }
        ~Rendering() { g_rendering = 0; }
    };
    svg::RenderResult out;
    {
        const Rendering rendering;
        out = svg::render_png(text, r.width, r.height, base_file);
    }
    a.response.width = out.width;
    a.response.height = out.height;
    a.response.data_size = out.png.size();
    a.data = memory_file_with(out.png.data(), out.png.size());
}
#endif

// Runs one job; any failure becomes the answer's message. `text` is the SVG
// file's path (RenderSvg).
void run(const proto::Request& r, int input, [[maybe_unused]] const std::string& text, Answer& a) {
    bool out_of_memory = false;
    try {
#ifdef MERROWVANE_SVG_WORKER
        if (r.job != proto::Job::RenderSvg) throw Error("The image worker got a malformed request");
        render(r, input, text, a);
#else
        if (r.job == proto::Job::Decode) {
            decode(r, input, a);
        } else if (r.job == proto::Job::Transfer) {
            transfer(a);
        } else {
            throw Error("The image worker got a malformed request");
        }
#endif
        a.response.status = proto::Status::Ok;
        return;
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    } catch (const Error& e) {
        a.message = e.what();
        out_of_memory = a.message == image::kOutOfMemoryMessage;
    } catch (const std::exception& e) {
        a.message = e.what();
        a.response.retire = 1;
    }
    a.response.status = proto::Status::Failed;
    a.data.reset();
    g_held = image::DecodedImage();
    if (g_alloc_failed || out_of_memory) {
        a.message = image::limits::memory_message(r.max_memory_mib);
        // A library may be left in any state by a failed allocation.
        if (g_alloc_failed) a.response.retire = 1;
    }
}

int serve() {
    const int sock = proto::kSocketFd;
    proto::Request limits;  // of the last job, for a Transfer of its image
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        const int n = ::poll(&p, 1, proto::kIdleExitSeconds * 1000);
        if (n == 0) return 0;  // idle too long
        if (n < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        proto::Request request;
        std::string text;
        int received = -1;
        const int err = proto::receive_packet(sock, request, text, received);
        const fd::UniqueFd input(received);
        if (err == ECONNRESET) return 0;  // the program has gone
        if (err != 0) return 1;
        if (request.job == proto::Job::Release) {
            g_held = image::DecodedImage();
            continue;
        }
        if (request.job == proto::Job::Transfer) {
            request.max_memory_mib = limits.max_memory_mib;
            request.time_limit_seconds = limits.time_limit_seconds;
            request.max_pixels = limits.max_pixels;
        } else {
            g_held = image::DecodedImage();
            limits = request;
        }

        Answer a;
        apply_limits(request);
        run(request, input.get(), text, a);
        lift_limits();
        a.response.text_size = static_cast<std::uint32_t>(std::min<std::size_t>(a.message.size(), proto::kMaxText));
        if (proto::send_packet(sock, a.response, std::string_view(a.message).substr(0, a.response.text_size),
                               a.data.get()) != 0)
            return 0;
        if (a.response.retire) return 0;
    }
}

}  // namespace

// The program's process id as given on the command line, or 0.
pid_t parent_from(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v <= 1) return 0;
    return static_cast<pid_t>(v);
}

int main(int argc, char** argv) {
    const pid_t parent = argc == 3 && std::strcmp(argv[1], "--serve") == 0 ? parent_from(argv[2]) : 0;
    if (parent == 0) {
        std::fprintf(stderr, "%s is started by the Merrowvane program, not by hand\n", argv[0]);
        return 2;
    }
    // End with the program: killed when it goes, however it goes, and gone at
    // once if it went before this line (this process then has another parent).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) return 0;
    // No core files of a decoder's crash (the program reports it), and one
    // malloc arena: other threads' arenas would reserve address space that the
    // memory limit counts.
    const struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::mallopt(M_ARENA_MAX, 1);
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE}) ::signal(sig, on_fatal_signal);
#ifndef MERROWVANE_SVG_WORKER
    image::set_allocation_hook(send_size_hint);
#endif
    return serve();
}

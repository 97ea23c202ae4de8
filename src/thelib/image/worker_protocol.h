#pragma once
// The messages between the program and its decoding worker (mv-image-worker),
// over a SOCK_SEQPACKET socket that the worker holds as descriptor 3. Each
// message is one packet: the fixed header below, then its text, with at most
// one descriptor passed beside it (SCM_RIGHTS).
//
//   request  Decode     the open image file           -> [SizeHint], the pixels' address in the worker
//   request  Transfer   (none)                        -> memory file of those pixels
//   request  Release    (none)                        -> no answer
//   request  RenderSvg  memory file of the SVG text   -> memory file of the PNG
//
// Decoded pixels stay in the worker's own memory, where the decoder put them
// (large buffers there are backed by huge pages), until the program has copied
// them with process_vm_readv and sends Release. Where the system does not allow
// that copy, Transfer asks for them in a memory file instead. Before a large
// image is decoded, a SizeHint answer gives its size, so that the program can
// prepare the memory for the copy while the decoder works.
//
// Both sides are built from the same sources, so the layout needs no versioning;
// the magic number only catches a stray writer.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace dalvern::thelib::image::worker::protocol {

inline constexpr std::uint32_t kMagic = 0x4D56'4957;  // "MVIW"
inline constexpr int kSocketFd = 3;
// Text beside a header (a base file path, an error message) is at most this long.
inline constexpr std::uint32_t kMaxText = 16384;
// A worker that ends with this exit code ran out of memory under its limit.
inline constexpr int kExitOutOfMemory = 86;
// An idle worker ends after this long without a request; the program uses an idle
// worker only while it has been idle for less than kTrustedIdleSeconds.
inline constexpr int kIdleExitSeconds = 300;
inline constexpr int kTrustedIdleSeconds = 240;

enum class Job : std::uint32_t { Decode = 1, RenderSvg = 2, Transfer = 3, Release = 4 };

struct Request {
    std::uint32_t magic = kMagic;
    Job job = Job::Decode;
    std::uint32_t format = 0;  // image::ImageFormat, for Decode
    std::uint32_t width = 0;   // requested sides, for RenderSvg
    std::uint32_t height = 0;
    std::uint32_t text_size = 0;  // bytes of the SVG file's path that follow (RenderSvg)
    std::uint64_t data_size = 0;  // bytes of SVG text in the memory file (RenderSvg)
    std::uint64_t max_pixels = 0;
    std::uint64_t max_memory_mib = 0;
    std::uint64_t time_limit_seconds = 0;
};

enum class Status : std::uint32_t { Ok = 0, Failed = 1, SizeHint = 2 };
// Images of at least this many bytes get a SizeHint.
inline constexpr std::uint64_t kSizeHintBytes = 8u << 20;

struct Response {
    std::uint32_t magic = kMagic;
    Status status = Status::Failed;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t layout = 0;     // image::PixelLayout, for Decode
    std::uint32_t retire = 0;     // 1: the worker ends after this answer
    std::uint32_t text_size = 0;  // bytes of the error message that follow
    std::uint32_t reserved = 0;
    std::uint64_t data_size = 0;  // bytes of pixels or PNG
    std::uint64_t address = 0;    // where the decoded pixels are in the worker (Decode)
};

// Reads `size` bytes from the start of the memory file `fd` (whatever its
// offset). Answers 0 or the errno of the failure (EIO when it is shorter).
inline int read_memory_file(int fd, void* out, std::size_t size) {
    auto* p = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Sends one packet: `header`, then `text`, with `pass_fd` beside it when it is
// not -1. Answers 0 or the errno of the failure (EPIPE when the peer is gone).
template <typename Header>
int send_packet(int sock, const Header& header, std::string_view text, int pass_fd) {
    iovec iov[2] = {{const_cast<Header*>(&header), sizeof header},
                    {const_cast<char*>(text.data()), text.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = text.empty() ? 1 : 2;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (pass_fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
    }
    for (;;) {
        const ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n) == sizeof header + text.size() ? 0 : EMSGSIZE;
        if (errno != EINTR) return errno;
    }
}

// Receives one packet into `header` and `text`, and a passed descriptor into
// `received_fd` (-1 when none came; close-on-exec). Answers 0, ECONNRESET when
// the peer is gone, EPROTO for a packet of the wrong shape, or another errno.
template <typename Header>
int receive_packet(int sock, Header& header, std::string& text, int& received_fd) {
    received_fd = -1;
    text.resize(kMaxText);
    iovec iov[2] = {{&header, sizeof header}, {text.data(), text.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EPIPE ? ECONNRESET : errno;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                if (received_fd < 0) received_fd = fd;
                else ::close(fd);
            }
        }
    }
    if (n == 0) return ECONNRESET;
    if (static_cast<std::size_t>(n) < sizeof header || header.magic != kMagic || (msg.msg_flags & MSG_TRUNC)) {
        text.clear();
        return EPROTO;
    }
    text.resize(static_cast<std::size_t>(n) - sizeof header);
    if (text.size() != header.text_size) return EPROTO;
    return 0;
}

}  // namespace dalvern::thelib::image::worker::protocol

/*
 * Workers draw job indices from one shared atomic counter until it reaches the count, so a thread
 * with short jobs simply takes more of them. The calling thread works too, then joins the helpers
 * before rethrowing, because they use its local variables by reference.
 */
#include "thelib/trace/jobs.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace dalvern::thelib::trace::jobs {

namespace {

constexpr unsigned kMaxThreads = 16;

}  // namespace

unsigned thread_count(std::uint64_t work, std::size_t jobs) {
    if (work < kParallelWork || jobs < 2) return 1;
    unsigned cpus = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
    // The affinity call fails when the kernel's mask is larger than cpu_set_t.
    // hardware_concurrency may return 0 as well, which the clamp raises to 1.
    if (cpus == 0) cpus = std::thread::hardware_concurrency();
    return static_cast<unsigned>(std::clamp<std::uint64_t>(std::min<std::uint64_t>(cpus, jobs), 1, kMaxThreads));
}

void run_jobs(std::size_t count, unsigned threads,
              const std::function<void(std::size_t, std::vector<std::uint8_t>&)>& job) {
    std::atomic<std::size_t> next{0};
    std::mutex failure_lock;
    std::exception_ptr failure;
    auto worker = [&] {
        try {
            std::vector<std::uint8_t> scratch;
            for (std::size_t i; (i = next.fetch_add(1)) < count;) job(i, scratch);
        } catch (...) {
            std::lock_guard lock(failure_lock);
            if (!failure) failure = std::current_exception();
            // Every later fetch_add yields at least count, so each worker ends after its current
            // job.
            next.store(count);
        }
    };
    std::vector<std::thread> pool;
    try {
        pool.reserve(threads);
        // Starts at 1 for the calling thread: threads = 4 makes three helpers.
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    } catch (...) {
        // Fewer helpers (or none): this thread does the rest.
    }
    worker();
    for (auto& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace dalvern::thelib::trace::jobs

#pragma once
// Sharing the tracer's independent jobs (strips of rows, shapes) among threads.
// The results never depend on the number of threads.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace dalvern::thelib::trace::jobs {

// Below this much work (pixels, or outline points) everything stays on the
// calling thread.
inline constexpr std::uint64_t kParallelWork = 1u << 16;

// The number of threads to share `work` among `jobs` jobs: the processors this
// process may run on (at most 16), or 1 when there is little work.
unsigned thread_count(std::uint64_t work, std::size_t jobs);

// Runs job(i, scratch) for every i below `count` on `threads` threads (the
// calling one included), each thread with a scratch buffer of its own. Jobs
// are handed out in order. The first exception a job throws is thrown again
// once every thread has stopped; the remaining jobs are skipped.
void run_jobs(std::size_t count, unsigned threads,
              const std::function<void(std::size_t, std::vector<std::uint8_t>&)>& job);

}  // namespace dalvern::thelib::trace::jobs

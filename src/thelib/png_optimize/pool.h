#pragma once
// The worker pool of the PNG optimiser: up to a fixed number of threads, each
// started when jobs wait and no thread is idle, shared by every optimisation in
// the process.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace dalvern::thelib::png_optimize::pool {

class ThreadPool {
public:
    explicit ThreadPool(size_t threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The process-wide pool (up to one thread per processor, at least two).
    static ThreadPool& shared();

    // The most threads the pool runs.
    size_t size() const { return max_threads_; }

    // Queues `f`; its result or exception arrives through the future. A job must
    // not wait for another job of the same pool. Throws when no thread can be
    // started and none runs yet.
    template <typename F>
    std::future<std::invoke_result_t<F>> submit(F f) {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto future = task->get_future();
        enqueue([task] { (*task)(); });
        return future;
    }

private:
    void enqueue(std::function<void()> job);
    void run();
    void stop();

    const size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    size_t idle_ = 0;  // threads waiting for a job
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace dalvern::thelib::png_optimize::pool

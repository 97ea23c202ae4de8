#pragma once
// The worker pool of the PNG optimiser: a fixed set of threads, created on first
// use and shared by every optimisation in the process.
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

    // The process-wide pool (one thread per processor, at least two).
    static ThreadPool& shared();

    size_t size() const { return workers_.size(); }

    // Queues `f`; its result or exception arrives through the future. A job must
    // not wait for another job of the same pool.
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

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace dalvern::thelib::png_optimize::pool

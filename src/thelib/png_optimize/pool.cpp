#include "thelib/png_optimize/pool.h"

#include <algorithm>

namespace dalvern::thelib::png_optimize::pool {

ThreadPool::ThreadPool(size_t threads) {
    try {
        workers_.reserve(threads);
        for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
    } catch (...) {
        stop();  // the threads already started must not outlive the pool
        throw;
    }
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
}

ThreadPool& ThreadPool::shared() {
    static ThreadPool pool(std::max<size_t>(2, std::thread::hardware_concurrency()));
    return pool;
}

void ThreadPool::enqueue(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
}

void ThreadPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Queued jobs still run when the pool shuts down: their callers wait for them.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();  // a packaged_task keeps the job's exception for its future
    }
}

}  // namespace dalvern::thelib::png_optimize::pool

#include "thelib/png_optimize/pool.h"

#include <algorithm>

namespace dalvern::thelib::png_optimize::pool {

ThreadPool::ThreadPool(size_t threads) : max_threads_(std::max<size_t>(1, threads)) {}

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
        // A thread starts when the jobs waiting outnumber the idle threads: a
        // small image keeps one or two busy, and a process that optimises one
        // file starts no more than it needs.
        if (jobs_.size() > idle_ && workers_.size() < max_threads_) {
            try {
                workers_.emplace_back([this] { run(); });
            } catch (...) {
                // With no thread at all, the job would never run.
                if (workers_.empty()) {
                    jobs_.pop_back();
                    throw;
                }
            }
        }
    }
    cv_.notify_one();
}

void ThreadPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            // Queued jobs still run when the pool shuts down: their callers wait for them.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();  // a packaged_task keeps the job's exception for its future
    }
}

}  // namespace dalvern::thelib::png_optimize::pool

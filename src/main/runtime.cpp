#include "main/runtime.h"

#include "thelib/log/log.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace dalvern::runtime {

namespace {

void run(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        DV_ERROR("dalvern::runtime", "task failed: {}", e.what());
    } catch (...) {
        DV_ERROR("dalvern::runtime", "task failed");
    }
}

std::atomic<bool> g_on_caller{false};

class Pool {
public:
    // Handlers block their thread on outside programs and file work, so allow
    // enough threads that a few slow calls do not hold up the rest. Threads
    // start as the work asks for them: a process that makes one call starts one.
    Pool() : max_threads_(std::max(8u, std::thread::hardware_concurrency() * 2)) {}

    void push(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(task));
            if (idle_ < queue_.size() && threads_.size() < max_threads_) {
                try {
                    threads_.emplace_back([this] { work(); });
                } catch (const std::system_error& e) {
                    // The threads already running take the task in turn.
                    DV_ERROR("dalvern::runtime", "cannot start a thread: {}", e.what());
                }
            }
        }
        cv_.notify_one();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ++idle_;
                cv_.wait(lock, [this] { return !queue_.empty(); });
                --idle_;
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            run(task);
        }
    }

    const unsigned max_threads_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    size_t idle_ = 0;                   // threads waiting for a task
    std::vector<std::thread> threads_;  // live for the whole process
};

Pool& pool() {
    // Never destroyed: workers may still be running when the process exits.
    static Pool* p = new Pool();
    return *p;
}

}  // namespace

void spawn(std::function<void()> task) {
    if (g_on_caller.load(std::memory_order_relaxed)) {
        run(task);
        return;
    }
    pool().push(std::move(task));
}

void run_on_caller(bool on) { g_on_caller.store(on, std::memory_order_relaxed); }

}  // namespace dalvern::runtime

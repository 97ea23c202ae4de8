#include "main/runtime.h"

#include "thelib/log.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace dalvern::runtime {

namespace {

class Pool {
public:
    Pool() {
        // Handlers block their thread on outside programs and file work, so keep
        // enough threads that a few slow calls do not hold up the rest.
        unsigned n = std::max(8u, std::thread::hardware_concurrency() * 2);
        for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
    }

    void push(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(task));
        }
        cv_.notify_one();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            try {
                task();
            } catch (const std::exception& e) {
                DV_ERROR("dalvern::runtime", "task failed: {}", e.what());
            } catch (...) {
                DV_ERROR("dalvern::runtime", "task failed");
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;  // live for the whole process
};

Pool& pool() {
    // Never destroyed: workers may still be running when the process exits.
    static Pool* p = new Pool();
    return *p;
}

}  // namespace

void spawn(std::function<void()> task) { pool().push(std::move(task)); }

}  // namespace dalvern::runtime

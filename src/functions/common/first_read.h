#pragma once
// A catalogue's load put off until the catalogue is first read. The program's
// UI loads the catalogues itself shortly after start; the mv-invoke harness,
// which runs one command per process, leaves the load pending instead, so that
// a command that reads no catalogue starts without reading the packs.
#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

namespace dalvern::functions::common {

class FirstReadLoad {
public:
    // From now on the first read runs `load` before it reads.
    void set(std::function<void()> load) {
        std::lock_guard hold(mutex_);
        load_ = std::move(load);
        pending_ = true;
    }

    // A load made explicitly takes the pending one's place.
    void drop() {
        if (!pending_.load(std::memory_order_acquire)) return;
        std::lock_guard hold(mutex_);
        if (loading_) return;
        load_ = nullptr;
        pending_.store(false, std::memory_order_release);
    }

    // Called before every read: runs the pending load, once. Readers on other
    // threads wait for it to end; the load's own reads, on its thread, go through.
    void before_read() {
        if (!pending_.load(std::memory_order_acquire)) return;
        std::lock_guard hold(mutex_);
        if (!pending_.load(std::memory_order_relaxed) || loading_) return;
        loading_ = true;
        struct Done {
            FirstReadLoad& self;
            ~Done() {
                self.load_ = nullptr;
                self.loading_ = false;
                self.pending_.store(false, std::memory_order_release);
            }
        } done{*this};
        load_();
    }

private:
    std::recursive_mutex mutex_;
    std::atomic<bool> pending_{false};
    bool loading_ = false;  // under mutex_
    std::function<void()> load_;
};

}  // namespace dalvern::functions::common

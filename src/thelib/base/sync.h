#pragma once
// A mutex that owns its value and is poisoned for good when a holder leaves it
// by an unexpected exception (a fault, not an ordinary dalvern::Error): the value
// may be half-changed, so later holders are told.
#include "thelib/base/error.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace dalvern::thelib::sync {

template <class T>
class Poisonable {
public:
    template <class... Args>
    explicit Poisonable(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Poisonable(const Poisonable&) = delete;
    Poisonable& operator=(const Poisonable&) = delete;

    class Guard {
    public:
        explicit Guard(Poisonable& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guard(Guard&& other) noexcept
            : owner_(other.owner_),
              lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_),
              error_exit_(other.error_exit_) {
            other.owner_ = nullptr;
        }
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && lock_.owns_lock() && !error_exit_ && std::uncaught_exceptions() > exceptions_)
                owner_->poisoned_ = true;
        }
        // Runs f(value) with the lock held. An ordinary dalvern::Error leaves the
        // lock healthy; any other exception poisons it.
        template <class F>
        decltype(auto) run(F&& f) {
            try {
                return std::forward<F>(f)(owner_->value_);
            } catch (const Error&) {
                error_exit_ = true;
                throw;
            }
        }
        // True when an earlier holder left the value by an exception.
        bool poisoned() const { return owner_->poisoned_; }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        void unlock() { lock_.unlock(); }

    private:
        Poisonable* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
        bool error_exit_ = false;
    };

    // Blocks until the mutex is held; the guard tells whether it is poisoned.
    Guard lock() { return Guard(*this); }

    // Marks the mutex poisoned (as a holder that failed inside would).
    void poison() {
        std::lock_guard<std::mutex> g(mutex_);
        poisoned_ = true;
    }

    // Only tests undo a poisoning; the program never does.
    void clear_poison_for_testing() {
        std::lock_guard<std::mutex> g(mutex_);
        poisoned_ = false;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

// The shared retry: while the mutex is poisoned, sleep 10 ms with it held,
// release it and try again; after 200 ms from the first attempt give up.
// Answers the healthy guard, or nothing when the lock stayed poisoned.
inline constexpr std::chrono::milliseconds kRetrySleep{10};
inline constexpr std::chrono::milliseconds kRetryLimit{200};

template <class T>
std::optional<typename Poisonable<T>::Guard> lock_with_retry(Poisonable<T>& m) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        auto guard = m.lock();
        if (!guard.poisoned()) return std::optional<typename Poisonable<T>::Guard>(std::move(guard));
        if (std::chrono::steady_clock::now() - start > kRetryLimit) return std::nullopt;
        std::this_thread::sleep_for(kRetrySleep);
    }
}

}  // namespace dalvern::thelib::sync

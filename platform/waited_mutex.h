// A recursive timed mutex that counts the threads blocked waiting for it, so that an owner that
// hands it over between pieces of work can skip the hand-over when nobody waits. A thread counts
// from the moment its first try fails until it has the mutex or gave up.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

namespace platform {

class WaitedMutex {
public:
    void lock() {
        if (mutex_.try_lock())
            return;
        Waiting waiting(waiters_);
        mutex_.lock();
    }
    bool try_lock() { return mutex_.try_lock(); }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& time) {
        if (mutex_.try_lock())
            return true;
        Waiting waiting(waiters_);
        return mutex_.try_lock_for(time);
    }
    void unlock() { mutex_.unlock(); }

    // Whether another thread is blocked in lock() or a timed try; a thread that starts waiting
    // just after this answered false is seen by the owner's next look.
    bool waited_for() const { return waiters_.load(std::memory_order_relaxed) > 0; }

private:
    struct Waiting {
        explicit Waiting(std::atomic<int>& n) : count(n) { count.fetch_add(1, std::memory_order_relaxed); }
        ~Waiting() { count.fetch_sub(1, std::memory_order_relaxed); }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
        std::atomic<int>& count;
    };

    std::recursive_timed_mutex mutex_;
    std::atomic<int> waiters_{0};
};

} // namespace platform

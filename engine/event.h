// A manual-reset event: once set it stays set, waking every waiter, until it is reset. Pollers
// (segment loops, transfer progress callbacks) read IsSet() without a lock; sleepers use WaitFor().
// Its mutex is a leaf held for one store, so Set and Reset may be called under the table lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace engine
{

class ManualResetEvent
{
public:
    explicit ManualResetEvent(bool initially_set = false) : set_(initially_set) {}
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    void Set()
    {
        {
            // Stored under the mutex so that a waiter between its test and its sleep cannot miss it.
            std::scoped_lock lock(mutex_);
            set_.store(true);
        }
        cv_.notify_all();
    }

    void Reset()
    {
        std::scoped_lock lock(mutex_);
        set_.store(false);
    }

    [[nodiscard]] bool IsSet() const { return set_.load(); }

    // Waits until the event is set or the budget runs out; true when it is set.
    bool WaitFor(std::chrono::milliseconds budget)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, budget, [this] { return set_.load(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> set_;
};

} // namespace engine

#include "engine/rate_limiter.h"

#include "engine/engine_state.h"
#include "engine/task_table.h"
#include "platform/clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace engine
{

std::uint64_t BookTransfer(std::uint64_t rate_limit, std::uint64_t& next_us, std::uint64_t now_us, std::uint64_t bytes)
{
    if (rate_limit == 0)
        return 0;
    // A line a little behind now (the readers woke late) goes on from where it was, so the time
    // lost to late wake-ups is made up: at high limits a block costs less than a wake-up is late.
    // Further behind, the line was idle and starts again from now, with no burst to make up.
    const std::uint64_t slot = next_us + kLimiterCatchUpUs < now_us ? now_us : next_us;
    const std::uint64_t charge = std::max<std::uint64_t>(bytes * 1000000 / rate_limit, kLimiterSmallestChargeUs);
    next_us = slot + charge;
    return slot > now_us ? slot - now_us : 0;
}

void RateLimiter::SetLimit(std::uint64_t bytes_per_second)
{
    std::scoped_lock lock(mutex_);
    limit_ = bytes_per_second;
    next_us_ = 0;
    ++generation_;
}

std::uint64_t RateLimiter::Limit() const
{
    std::scoped_lock lock(mutex_);
    return limit_;
}

std::uint64_t RateLimiter::Book(std::uint64_t now_us, std::uint64_t bytes)
{
    std::scoped_lock lock(mutex_);
    return BookTransfer(limit_, next_us_, now_us, bytes);
}

std::uint64_t RateLimiter::NextBookingUs() const
{
    std::scoped_lock lock(mutex_);
    return next_us_;
}

void RateLimiter::Throttle(const DownloadTask& task, std::uint64_t bytes)
{
    std::uint64_t wait_us = 0;
    std::uint64_t generation = 0;
    {
        std::scoped_lock lock(mutex_);
        if (limit_ == 0)
            return;
        // The real clock, not the engine's (replaceable) tick: the sleep below is real time too.
        wait_us = BookTransfer(limit_, next_us_, platform::TickCountMicros(), bytes);
        generation = generation_;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(wait_us);
    for (;;)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || task.pause_event.IsSet() || task.stop_event.IsSet())
            return;
        {
            std::scoped_lock lock(mutex_);
            if (generation_ != generation)
                return;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(kLimiterSliceMs)));
    }
}

void ThrottleTransfer(DownloadEngine::State& state, const DownloadTask& task, std::uint64_t bytes)
{
    state.limiter.Throttle(task, bytes);
}

} // namespace engine

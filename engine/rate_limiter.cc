#include "engine/rate_limiter.h"

#include "engine/engine_state.h"
#include "platform/clock.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace engine
{

std::uint64_t BookTransfer(std::uint64_t rate_limit, std::uint64_t& next_us, std::uint64_t now_us, std::uint64_t bytes)
{
    if (rate_limit == 0)
        return 0;
    const std::uint64_t slot = std::max(next_us, now_us);
    const std::uint64_t charge = std::max<std::uint64_t>(bytes * 1000000 / rate_limit, kLimiterSmallestChargeUs);
    next_us = slot + charge;
    return slot - now_us;
}

void ThrottleTransfer(DownloadEngine::State& state, const DownloadTask& task, std::uint64_t bytes)
{
    std::uint64_t wait_us = 0;
    std::uint64_t generation = 0;
    {
        std::scoped_lock lock(state.limiter_lock);
        if (state.rate_limit == 0)
            return;
        // The real clock, not the engine's (replaceable) tick: the sleep below is real time too.
        wait_us = BookTransfer(state.rate_limit, state.rate_next_tick, platform::TickCountMicros(), bytes);
        generation = state.rate_generation;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(wait_us);
    for (;;)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || task.pause_event.IsSet() || task.stop_event.IsSet())
            return;
        {
            std::scoped_lock lock(state.limiter_lock);
            if (state.rate_generation != generation)
                return;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(kLimiterSliceMs)));
    }
}

} // namespace engine

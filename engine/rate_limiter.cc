#include "engine/rate_limiter.h"

#include "engine/engine_state.h"
#include "platform/clock.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace engine
{

std::uint64_t BookTransfer(std::uint64_t rate_limit, std::uint64_t& next_tick, std::uint64_t now, std::uint64_t bytes)
{
    if (rate_limit == 0)
        return 0;
    const std::uint64_t slot = std::max(next_tick, now);
    const std::uint64_t wait = slot - now;
    const std::uint64_t charge = std::max<std::uint64_t>(bytes * 1000 / rate_limit, 1);
    next_tick = slot + charge;
    if (next_tick > now + kLimiterFurthestAheadMs)
        next_tick = now + kLimiterFurthestAheadMs;
    return std::min(wait, kLimiterLongestSleepMs);
}

void ThrottleTransfer(DownloadEngine::State& state, std::uint64_t bytes)
{
    std::uint64_t sleep_ms = 0;
    {
        std::scoped_lock lock(state.limiter_lock);
        if (state.rate_limit == 0)
            return;
        // The real clock, not the engine's (replaceable) tick: the sleep below is real time too.
        sleep_ms = BookTransfer(state.rate_limit, state.rate_next_tick, platform::TickCount64(), bytes);
    }
    if (sleep_ms != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
}

} // namespace engine

// The engine-wide rate limiter.
//
// One virtual time line serves every segment of every task. Each block a segment has read books
// its share of time, bytes × 1000 / limit milliseconds (at least 1), right after all earlier
// bookings, and the segment sleeps until its booking begins before it writes the block. Over time
// the bytes of all segments together approach the limit per second. No sleep lasts more than
// 1000 ms and no booking reaches more than 2000 ms past now, so a pause or stop is seen within a
// second and many segments can briefly exceed the limit. Setting a limit clears the time line, so
// a new limit (or none) applies from the next block on.
#pragma once

#include "engine/engine.h"

#include <cstdint>

namespace engine
{

inline constexpr std::uint64_t kLimiterLongestSleepMs = 1000;
inline constexpr std::uint64_t kLimiterFurthestAheadMs = 2000;

// Books `bytes` (more than 0) at tick `now` and returns how long to sleep, in milliseconds. Pure:
// the caller holds the limiter lock over `next_tick`.
[[nodiscard]] std::uint64_t BookTransfer(std::uint64_t rate_limit, std::uint64_t& next_tick, std::uint64_t now,
                                         std::uint64_t bytes);

// Books `bytes` against the engine's limit under the limiter lock, then sleeps without any lock.
void ThrottleTransfer(DownloadEngine::State& state, std::uint64_t bytes);

} // namespace engine

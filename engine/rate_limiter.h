// The engine-wide rate limiter.
//
// One virtual time line serves every segment of every task. Each block a segment has read books
// its share of time, bytes / limit seconds, right after all earlier
// bookings, and the segment sleeps until its booking begins before it writes the block. Over time
// the bytes of all segments together approach the limit per second.
//
// Bookings are never dropped: capping how far ahead the line may run would let every segment
// read a block per capped interval, so six segments under a low limit would run far above it.
// Instead a long wait is slept in short slices, and it ends early when the task is paused or
// stopped or when a new limit is set (which also clears the line), so neither a pause nor a
// changed limit waits for old bookings.
#pragma once

#include "engine/engine.h"
#include "engine/engine_state.h"

#include <cstdint>

namespace engine
{

// The longest single sleep between two looks at the task's events and the limit.
inline constexpr std::uint64_t kLimiterSliceMs = 100;
// The smallest charge of one block. A whole millisecond would cap every limit at 64 KiB per ms.
inline constexpr std::uint64_t kLimiterSmallestChargeUs = 1;

// Books `bytes` (more than 0) at `now_us` and returns how long to wait until the booking begins.
// All times are microseconds: counting the charge in whole milliseconds would drop up to a
// millisecond per block, and 64 KiB blocks at 16 MiB/s cost less than 4 ms, so the limit would
// run a quarter high. Pure: the caller holds the limiter lock over `next_us`.
[[nodiscard]] std::uint64_t BookTransfer(std::uint64_t rate_limit, std::uint64_t& next_us, std::uint64_t now_us,
                                         std::uint64_t bytes);

// Books `bytes` against the engine's limit under the limiter lock, then waits without any lock
// until the booking begins, the task is paused or stopped, or the limit changes.
void ThrottleTransfer(DownloadEngine::State& state, const DownloadTask& task, std::uint64_t bytes);

} // namespace engine

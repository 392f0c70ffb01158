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
//
// The time line is kept in microseconds of the real monotonic clock (the sleeps are real time), and
// it only runs ahead of now by the bookings made: nothing caps it.
#pragma once

#include "engine/engine.h"
#include "engine/internal.h"

#include <cstdint>
#include <mutex>

namespace engine
{

struct DownloadTask;

// The longest single sleep between two looks at the task's events and the limit.
inline constexpr std::uint64_t kLimiterSliceMs = 100;
// How far behind now the line may run and still be made up.
inline constexpr std::uint64_t kLimiterCatchUpUs = 20000;
// The smallest charge of one block. A whole millisecond would cap every limit at 64 KiB per ms.
inline constexpr std::uint64_t kLimiterSmallestChargeUs = 1;

// Books `bytes` (more than 0) at `now_us` and returns how long to wait until the booking begins.
// All times are microseconds: counting the charge in whole milliseconds would drop up to a
// millisecond per block, and 64 KiB blocks at 16 MiB/s cost less than 4 ms, so the limit would
// run a quarter high. Pure: the caller holds the limiter lock over `next_us`.
[[nodiscard]] std::uint64_t BookTransfer(std::uint64_t rate_limit, std::uint64_t& next_us, std::uint64_t now_us,
                                         std::uint64_t bytes);

// The engine's one limiter. Its lock guards only its own fields and is never held with the table's.
class RateLimiter
{
public:
    // 0 = unlimited. Clears the time line, and segments waiting on the old one stop waiting.
    void SetLimit(std::uint64_t bytes_per_second);
    [[nodiscard]] std::uint64_t Limit() const;
    // Books `bytes` at `now_us`; the wait until the booking begins (0 without a limit).
    std::uint64_t Book(std::uint64_t now_us, std::uint64_t bytes);
    // Where the time line ends, in microseconds; 0 after a new limit.
    [[nodiscard]] std::uint64_t NextBookingUs() const;
    // Books `bytes` now, then waits without any lock until the booking begins, the task is paused or
    // stopped, or the limit changes.
    void Throttle(const DownloadTask& task, std::uint64_t bytes);

private:
    mutable std::mutex mutex_;
    std::uint64_t limit_ = 0;      // guarded by mutex_; bytes per second, 0 = unlimited
    std::uint64_t next_us_ = 0;    // guarded by mutex_; the time line is booked up to here
    std::uint64_t generation_ = 0; // guarded by mutex_; changes with every new limit
};

// The engine's limiter's Throttle, for the segment loop.
void ThrottleTransfer(DownloadEngine::State& state, const DownloadTask& task, std::uint64_t bytes);

} // namespace engine

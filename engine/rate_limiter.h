// The engine-wide rate limiter.
//
// One virtual time line serves every segment of every task. Before a segment writes (and counts)
// bytes it asks for a grant: at most 50 ms worth of the limit, booked on the line right after all
// earlier bookings, and the segment sleeps until its booking begins. Bytes are only ever counted
// once their booking has begun, so no one-second window holds more than the limit's second plus one
// grant (50 ms) plus the catch-up below (20 ms): under 110 % at any limit, at a start (the first
// grant of every segment is small), a resume or a limit changed mid-download.
//
// A grant is small at low limits (819 bytes at 16 KiB/s) because a 64 KiB block booked at once
// would pass four seconds' worth of a 16 KiB/s limit in one go; a block is written grant by grant.
//
// A wait that a pause or a stop ends keeps its booking on the line (its debt stays: bookings made
// after it still wait behind it), and its caller drops the bytes instead of writing them: they are
// fetched again when the task resumes. A new limit moves the line: what is still owed for bytes
// already let through is carried over at the new rate, and every wait under way books again under
// the new limit, so a lowered limit is honoured from the moment it is set.
//
// Bookings are never dropped otherwise: capping how far ahead the line may run would let every
// segment through once per capped interval, so many segments under a low limit would run far above
// it. The line is kept in microseconds of a monotonic clock; tests give the limiter a fake clock
// and a fake sleep.
#pragma once

#include "engine/engine.h"
#include "engine/event.h"
#include "engine/internal.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace engine
{

struct DownloadTask;

// The longest single sleep between two looks at the task's events and the limit.
inline constexpr std::uint64_t kLimiterSliceMs = 100;
// How far behind now the line may run and still be made up.
inline constexpr std::uint64_t kLimiterCatchUpUs = 20000;
// The most one grant may hold, in time of the limit.
inline constexpr std::uint64_t kLimiterGrantUs = 50000;
// The smallest charge of one booking. A whole millisecond would cap every limit at 64 KiB per ms.
inline constexpr std::uint64_t kLimiterSmallestChargeUs = 1;

// Books `bytes` (more than 0) at `now_us` and returns how long to wait until the booking begins.
// All times are microseconds: counting the charge in whole milliseconds would drop up to a
// millisecond per block, and 64 KiB blocks at 16 MiB/s cost less than 4 ms, so the limit would
// run a quarter high. Pure: the caller holds the limiter lock over `next_us`.
[[nodiscard]] std::uint64_t BookTransfer(std::uint64_t rate_limit, std::uint64_t& next_us, std::uint64_t now_us,
                                         std::uint64_t bytes);

// The bytes one grant may hold under `rate_limit` (not 0) when `wanted` are asked for: at most
// kLimiterGrantUs of the limit, at least 1.
[[nodiscard]] std::uint64_t GrantSize(std::uint64_t rate_limit, std::uint64_t wanted);

// The engine's one limiter. Its lock guards only its own fields and is never held with the table's.
class RateLimiter
{
public:
    using NowUs = std::function<std::uint64_t()>;
    using SleepUs = std::function<void(std::uint64_t)>;

    // On the real monotonic clock.
    RateLimiter();
    // On a clock and a sleep of the caller's (tests).
    RateLimiter(NowUs now_us, SleepUs sleep_us);

    // 0 = unlimited. Waits under way book again under the new limit.
    void SetLimit(std::uint64_t bytes_per_second);
    [[nodiscard]] std::uint64_t Limit() const;

    // One booking on the line, as Reserve made it.
    struct Booking
    {
        std::uint64_t bytes = 0;    // granted; all that was wanted when there is no limit
        std::uint64_t begin_us = 0; // when the bytes may pass
        std::uint64_t end_us = 0;   // where the booking ends on the line
        std::uint64_t generation = 0;
    };
    enum class Check
    {
        kPass,   // the booking has begun: write and count its bytes now
        kWait,   // not yet
        kRebook, // the limit changed since: book again
    };
    // Books a grant of at most `wanted` (more than 0) bytes at `now_us`.
    [[nodiscard]] Booking Reserve(std::uint64_t now_us, std::uint64_t wanted);
    // Whether `booking` may pass at `now_us`; a booking that passes is counted as let through.
    [[nodiscard]] Check Look(const Booking& booking, std::uint64_t now_us);

    // Reserve and Look on the limiter's clock, sleeping in slices of at most kLimiterSliceMs.
    // Returns the bytes granted (1 … wanted), or 0 when `pause` or `stop` was set while it waited:
    // the booking's debt then stays on the line and the caller must drop the bytes.
    [[nodiscard]] std::uint64_t Acquire(const Event& pause, const Event& stop, std::uint64_t wanted);
    [[nodiscard]] std::uint64_t Acquire(const DownloadTask& task, std::uint64_t wanted);

    // Where the time line ends, in microseconds.
    [[nodiscard]] std::uint64_t NextBookingUs() const;

private:
    NowUs now_us_;
    SleepUs sleep_us_;
    mutable std::mutex mutex_;
    std::uint64_t limit_ = 0;                  // guarded by mutex_; bytes per second, 0 = unlimited
    std::uint64_t next_us_ = 0;                // guarded by mutex_; the time line is booked up to here
    std::uint64_t let_through_ = 0;            // guarded by mutex_; the line's end for bytes already let through
    std::atomic<std::uint64_t> generation_{0}; // changes with every new limit
};

// The engine's limiter's Acquire, for the segment loop.
[[nodiscard]] std::uint64_t AcquireTransfer(DownloadEngine::State& state, const DownloadTask& task,
                                            std::uint64_t wanted);

} // namespace engine

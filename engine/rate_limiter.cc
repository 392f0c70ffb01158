#include "engine/rate_limiter.h"

#include "engine/engine_state.h"
#include "engine/task_table.h"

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

std::uint64_t GrantSize(std::uint64_t rate_limit, std::uint64_t wanted)
{
    // Past a TiB per second every grant is a whole block anyway; the cap keeps the product in range.
    const std::uint64_t capped = std::min<std::uint64_t>(rate_limit, std::uint64_t{1} << 40);
    const std::uint64_t most = std::max<std::uint64_t>(capped * kLimiterGrantUs / 1000000, 1);
    return std::min(wanted, most);
}

RateLimiter::RateLimiter()
    : RateLimiter(
          []
          {
              return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                    std::chrono::steady_clock::now().time_since_epoch())
                                                    .count());
          },
          [](std::uint64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); })
{
}

RateLimiter::RateLimiter(NowUs now_us, SleepUs sleep_us) : now_us_(std::move(now_us)), sleep_us_(std::move(sleep_us)) {}

void RateLimiter::SetLimit(std::uint64_t bytes_per_second)
{
    const std::uint64_t now = now_us_();
    std::scoped_lock lock(mutex_);
    // Bytes already let through still owe the line what their bookings reach past now: that debt
    // is carried over at the new rate, so a lower limit does not start with a fresh second on top.
    std::uint64_t line = now;
    if (limit_ != 0 && bytes_per_second != 0 && let_through_ > now)
    {
        const std::uint64_t owed_bytes = (let_through_ - now) * limit_ / 1000000;
        line = now + owed_bytes * 1000000 / bytes_per_second;
    }
    limit_ = bytes_per_second;
    next_us_ = line;
    let_through_ = line;
    generation_.fetch_add(1);
}

std::uint64_t RateLimiter::Limit() const
{
    std::scoped_lock lock(mutex_);
    return limit_;
}

RateLimiter::Booking RateLimiter::Reserve(std::uint64_t now_us, std::uint64_t wanted)
{
    std::scoped_lock lock(mutex_);
    Booking booking;
    booking.generation = generation_.load();
    if (limit_ == 0)
    {
        booking.bytes = wanted;
        booking.begin_us = now_us;
        booking.end_us = now_us;
        return booking;
    }
    booking.bytes = GrantSize(limit_, wanted);
    booking.begin_us = now_us + BookTransfer(limit_, next_us_, now_us, booking.bytes);
    booking.end_us = next_us_;
    return booking;
}

RateLimiter::Check RateLimiter::Look(const Booking& booking, std::uint64_t now_us)
{
    if (booking.generation != generation_.load())
        return Check::kRebook;
    if (now_us < booking.begin_us)
        return Check::kWait;
    std::scoped_lock lock(mutex_);
    if (booking.generation != generation_.load())
        return Check::kRebook;
    let_through_ = std::max(let_through_, booking.end_us);
    return Check::kPass;
}

std::uint64_t RateLimiter::Acquire(const Event& pause, const Event& stop, std::uint64_t wanted)
{
    if (wanted == 0)
        return 0;
    // A booking that begins at once passes whatever the task's events say (without a limit, every
    // booking does): only a wait can be cut short.
    bool waited = false;
    for (;;)
    {
        const Booking booking = Reserve(now_us_(), wanted);
        for (;;)
        {
            // The booking stays on the line: bookings made after it keep waiting behind it.
            if (waited && (pause.IsSet() || stop.IsSet()))
                return 0;
            const std::uint64_t now = now_us_();
            const Check check = Look(booking, now);
            if (check == Check::kPass)
                return booking.bytes;
            if (check == Check::kRebook)
                break;
            sleep_us_(std::min(booking.begin_us - now, kLimiterSliceMs * 1000));
            waited = true;
        }
    }
}

std::uint64_t RateLimiter::Acquire(const DownloadTask& task, std::uint64_t wanted)
{
    return Acquire(task.pause_event, task.stop_event, wanted);
}

std::uint64_t RateLimiter::NextBookingUs() const
{
    std::scoped_lock lock(mutex_);
    return next_us_;
}

std::uint64_t AcquireTransfer(DownloadEngine::State& state, const DownloadTask& task, std::uint64_t wanted)
{
    return state.limiter.Acquire(task, wanted);
}

} // namespace engine

#include "engine/rate_limiter.h"
#include "engine/task_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace engine
{
namespace
{

constexpr std::uint64_t kBlock = 65536;

TEST(BookTransfer, UnlimitedNeverWaitsNorBooks)
{
    std::uint64_t next = 77;
    EXPECT_EQ(BookTransfer(0, next, 1000, kBlock), 0u);
    EXPECT_EQ(next, 77u);
}

TEST(BookTransfer, Table)
{
    struct Step
    {
        std::uint64_t now;
        std::uint64_t bytes;
        std::uint64_t want_wait;
        std::uint64_t want_next;
    };
    // Microseconds. 64 KiB at 65536 B/s costs one second, booked after everything booked before;
    // 10 and 100 bytes keep their fractions of a millisecond.
    const std::vector<Step> steps = {
        {1000000, kBlock, 0, 2000000},       {1000000, kBlock, 1000000, 3000000}, {1000000, kBlock, 2000000, 4000000},
        {2500000, kBlock, 1500000, 5000000}, {9000000, kBlock, 0, 10000000},      {9000000, 10, 1000000, 10000152},
        {9000000, 100, 1000152, 10001677},
    };
    std::uint64_t next = 0;
    for (const auto& s : steps)
    {
        EXPECT_EQ(BookTransfer(65536, next, s.now, s.bytes), s.want_wait) << s.now;
        EXPECT_EQ(next, s.want_next) << s.now;
    }
}

// Readers that woke a little late do not lose the time; a line idle for longer starts afresh.
TEST(BookTransfer, ALateLineIsMadeUpWithinTheCatchUpWindow)
{
    std::uint64_t next = 1000000;
    EXPECT_EQ(BookTransfer(65536, next, 1000000 + kLimiterCatchUpUs - 1, kBlock), 0u);
    EXPECT_EQ(next, 2000000u); // goes on from the old line
    next = 1000000;
    EXPECT_EQ(BookTransfer(65536, next, 1000000 + kLimiterCatchUpUs + 1, kBlock), 0u);
    EXPECT_EQ(next, 2000000u + kLimiterCatchUpUs + 1); // from now
}

// Readers that wait as told approach the limit over a simulated minute, however many there are and
// however low the limit: six segments under a limit of a few blocks per second must not run at six
// blocks per second.
TEST(BookTransfer, ReadersTogetherApproachTheLimit)
{
    // High limits too: a floor of a whole millisecond per block once held every limit to 62.5 MiB/s.
    for (const std::uint64_t limit :
         {500ull << 20, 200ull << 20, 100ull << 20, 16ull << 20, 4ull << 20, 1000000ull, 100000ull, 20000ull})
    {
        for (const int readers : {1, 2, 6, 18})
        {
            // Microseconds, as the limiter counts them.
            std::vector<std::uint64_t> wake(readers, 5000000);
            std::uint64_t next = 0;
            std::uint64_t bytes = 0;
            const std::uint64_t end = 5000000 + 60000000;
            for (;;)
            {
                // The reader that wakes first reads next, as the threads would.
                auto first = std::min_element(wake.begin(), wake.end());
                if (*first >= end)
                    break;
                const std::uint64_t now = *first;
                const std::uint64_t wait = BookTransfer(limit, next, now, kBlock);
                bytes += kBlock;
                *first = now + wait + 50; // plus the time to write the block
            }
            // Each reader's first block is free; beyond that the line holds.
            const double rate = static_cast<double>(bytes - readers * kBlock) / 60.0;
            // Within 1 %, give or take the one block a minute's count can fall short or over by.
            EXPECT_NEAR(rate, static_cast<double>(limit), limit * 0.01 + kBlock / 60.0)
                << readers << " readers at " << limit;
        }
    }
}

// What happens to the readers of a simulated run at a moment.
struct RunEvent
{
    std::uint64_t at_ms;
    enum Kind
    {
        kStart,  // readers [first, last) begin reading
        kPause,  // readers [first, last) are paused: a booking under way is dropped with its bytes
        kResume, // readers [first, last) read again
        kLimit,  // the limit becomes `value`
    } kind;
    int first = 0;
    int last = 0;
    std::uint64_t value = 0;
};

struct SimulatedRun
{
    const char* name;
    std::uint64_t limit; // at time 0
    int readers;
    std::vector<RunEvent> events;
    std::uint64_t end_ms;
    std::uint64_t late_us; // how late every wake-up comes, beyond the time asked for
};

// Pause and resume readers [0, readers) every `every_ms` from `from_ms` for `count` times.
std::vector<RunEvent> Storm(std::uint64_t from_ms, std::uint64_t every_ms, int count, int readers)
{
    std::vector<RunEvent> events;
    for (int i = 0; i < count; ++i)
    {
        const std::uint64_t at = from_ms + static_cast<std::uint64_t>(i) * every_ms;
        events.push_back({at, RunEvent::kPause, 0, readers});
        events.push_back({at + every_ms / 2, RunEvent::kResume, 0, readers});
    }
    return events;
}

// Readers that always have a 64 KiB block to write, driven through Reserve and Look on a fake clock
// exactly as Acquire drives them on the real one. Every byte let through is logged with its time;
// then every one-second window that lies within one limit is held to 110 % of that limit, and
// each long stretch of one limit must reach 90 % of it.
TEST(RateLimiterRun, NoSecondAboveTheLimitThroughStartsPausesResumesAndChanges)
{
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMiB = 1024 * kKiB;
    std::vector<SimulatedRun> runs = {
        {"16 KiB/s, 18 readers start", 16 * kKiB, 18, {{0, RunEvent::kStart, 0, 18}}, 8000, 0},
        {"256 KiB/s, three tasks start apart",
         256 * kKiB,
         18,
         {{0, RunEvent::kStart, 0, 6}, {700, RunEvent::kStart, 6, 12}, {1500, RunEvent::kStart, 12, 18}},
         8000,
         200},
        {"1 MiB/s, late wake-ups", kMiB, 18, {{0, RunEvent::kStart, 0, 18}}, 6000, 3000},
        {"8 MiB/s", 8 * kMiB, 18, {{0, RunEvent::kStart, 0, 18}}, 5000, 500},
        {"1 GiB/s", 1024 * kMiB, 18, {{0, RunEvent::kStart, 0, 18}}, 3000, 20},
        {"256 KiB/s, pause and resume all",
         256 * kKiB,
         18,
         {{0, RunEvent::kStart, 0, 18},
          {3000, RunEvent::kPause, 0, 18},
          {3300, RunEvent::kResume, 0, 18},
          {5000, RunEvent::kPause, 0, 9},
          {5050, RunEvent::kResume, 0, 9}},
         9000,
         200},
        {"1 MiB/s lowered to 16 KiB/s",
         kMiB,
         18,
         {{0, RunEvent::kStart, 0, 18}, {3000, RunEvent::kLimit, 0, 0, 16 * kKiB}},
         9000,
         200},
        {"1 GiB/s lowered to 256 KiB/s",
         1024 * kMiB,
         6,
         {{0, RunEvent::kStart, 0, 6}, {1500, RunEvent::kLimit, 0, 0, 256 * kKiB}},
         6000,
         20},
        {"16 KiB/s raised to 1 GiB/s",
         16 * kKiB,
         6,
         {{0, RunEvent::kStart, 0, 6}, {3000, RunEvent::kLimit, 0, 0, 1024 * kMiB}},
         5000,
         20},
        {"unlimited, then 256 KiB/s",
         0,
         6,
         {{0, RunEvent::kStart, 0, 6}, {1000, RunEvent::kLimit, 0, 0, 256 * kKiB}},
         6000,
         200},
    };
    SimulatedRun storm{"256 KiB/s, pause-resume storm", 256 * kKiB, 18, Storm(1000, 100, 40, 18), 9000, 200};
    storm.events.insert(storm.events.begin(), {0, RunEvent::kStart, 0, 18});
    runs.push_back(storm);
    SimulatedRun storm_low{"16 KiB/s, pause-resume storm", 16 * kKiB, 18, Storm(2000, 300, 12, 18), 10000, 200};
    storm_low.events.insert(storm_low.events.begin(), {0, RunEvent::kStart, 0, 18});
    runs.push_back(storm_low);

    for (const SimulatedRun& run : runs)
    {
        SCOPED_TRACE(run.name);
        std::uint64_t now = 1000000000; // far from 0, as the monotonic clock is
        const std::uint64_t origin = now;
        RateLimiter limiter([&now] { return now; }, [](std::uint64_t) {});
        limiter.SetLimit(run.limit);

        struct Reader
        {
            bool active = false;
            bool booked = false;
            RateLimiter::Booking booking;
            std::uint64_t wake = 0;
        };
        std::vector<Reader> readers(static_cast<std::size_t>(run.readers));
        std::vector<std::pair<std::uint64_t, std::uint64_t>> passed; // time, bytes
        // The limit in force from each moment on.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> limits = {{origin, run.limit}};
        std::size_t next_event = 0;
        const std::uint64_t end = origin + run.end_ms * 1000;
        const auto book = [&](Reader& r)
        {
            r.booking = limiter.Reserve(now, kBlock);
            r.booked = true;
            r.wake = now;
        };
        for (;;)
        {
            std::uint64_t wake = end;
            for (const Reader& r : readers)
                if (r.active)
                    wake = std::min(wake, r.wake);
            if (next_event < run.events.size())
                wake = std::min(wake, origin + run.events[next_event].at_ms * 1000);
            if (wake >= end)
                break;
            now = std::max(now, wake);
            // Events first: a pause that comes at the moment a booking begins wins.
            while (next_event < run.events.size() && origin + run.events[next_event].at_ms * 1000 <= now)
            {
                const RunEvent& e = run.events[next_event++];
                for (int i = e.first; i < e.last; ++i)
                {
                    Reader& r = readers[static_cast<std::size_t>(i)];
                    if (e.kind == RunEvent::kPause)
                        r = Reader{}; // the bytes are dropped; the booking's debt stays on the line
                    else if (e.kind == RunEvent::kStart || e.kind == RunEvent::kResume)
                    {
                        r.active = true;
                        book(r);
                    }
                }
                if (e.kind == RunEvent::kLimit)
                {
                    limiter.SetLimit(e.value);
                    limits.emplace_back(now, e.value);
                }
            }
            for (Reader& r : readers)
            {
                if (!r.active || r.wake > now)
                    continue;
                switch (limiter.Look(r.booking, now))
                {
                case RateLimiter::Check::kPass:
                    passed.emplace_back(now, r.booking.bytes);
                    now += 5; // the write takes a little time
                    book(r);
                    break;
                case RateLimiter::Check::kRebook:
                    book(r);
                    break;
                case RateLimiter::Check::kWait:
                    r.wake = std::min(r.booking.begin_us, now + kLimiterSliceMs * 1000) + run.late_us;
                    break;
                }
            }
        }
        limits.emplace_back(end, 0);

        // Every window that starts at a byte let through and lies within one limit.
        for (std::size_t k = 0; k + 1 < limits.size(); ++k)
        {
            const std::uint64_t from = limits[k].first;
            const std::uint64_t limit = limits[k].second;
            const std::uint64_t until = limits[k + 1].first;
            if (limit == 0)
                continue;
            std::uint64_t worst = 0;
            std::size_t tail = 0;
            std::uint64_t in_window = 0;
            std::uint64_t total = 0;
            std::vector<std::pair<std::uint64_t, std::uint64_t>> within;
            for (const auto& p : passed)
                if (p.first >= from && p.first < until)
                    within.push_back(p);
            for (std::size_t head = 0; head < within.size(); ++head)
            {
                total += within[head].second;
                if (within[head].first + 1000000 > until)
                    continue;
                while (tail < within.size() && within[tail].first < within[head].first + 1000000)
                    in_window += within[tail++].second;
                worst = std::max(worst, in_window);
                in_window -= within[head].second;
            }
            EXPECT_LE(static_cast<double>(worst), 1.10 * static_cast<double>(limit))
                << "limit " << limit << " from " << (from - origin) / 1000 << " ms";
            // Long quiet stretches only: the pauses of a storm leave the line idle on purpose.
            const bool storm_here = std::any_of(run.events.begin(), run.events.end(),
                                                [&](const RunEvent& e)
                                                {
                                                    const std::uint64_t at = origin + e.at_ms * 1000;
                                                    return e.kind == RunEvent::kPause && at >= from && at < until;
                                                });
            if (!storm_here && until - from >= 3000000)
            {
                const double seconds = static_cast<double>(until - from) / 1e6;
                EXPECT_GE(static_cast<double>(total) / seconds, 0.90 * static_cast<double>(limit))
                    << "limit " << limit << " from " << (from - origin) / 1000 << " ms";
            }
        }
    }
}

// A grant never holds more than 50 ms of the limit, so one grant cannot carry a second's worth.
TEST(RateLimiter, GrantsAreSmallAtLowLimits)
{
    EXPECT_EQ(GrantSize(16384, kBlock), 819u);
    EXPECT_EQ(GrantSize(std::uint64_t{256} * 1024, kBlock), 13107u);
    EXPECT_EQ(GrantSize(std::uint64_t{2} * 1024 * 1024, kBlock), kBlock);
    EXPECT_EQ(GrantSize(1 << 30, 100), 100u);
    EXPECT_EQ(GrantSize(10, kBlock), 1u);
}

// A pause that ends a wait keeps the booking's debt on the line and lets nothing through; a new
// limit makes the waiter book again under it.
TEST(RateLimiter, APauseKeepsTheDebtAndANewLimitRebooks)
{
    std::uint64_t now = 5000000;
    engine::Event pause;
    engine::Event stop;
    std::vector<std::uint64_t> sleeps;
    std::function<void()> during_sleep;
    RateLimiter limiter([&now] { return now; },
                        [&](std::uint64_t us)
                        {
                            sleeps.push_back(us);
                            now += us;
                            if (during_sleep)
                                during_sleep();
                        });
    limiter.SetLimit(20000); // grants of 1000 bytes, 50 ms each
    EXPECT_EQ(limiter.Acquire(pause, stop, kBlock), 1000u);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(limiter.Acquire(pause, stop, kBlock), 1000u); // waits out the first grant's 50 ms
    EXPECT_EQ(now, 5050000u);

    during_sleep = [&] { pause.Set(); };
    EXPECT_EQ(limiter.Acquire(pause, stop, kBlock), 0u);
    EXPECT_EQ(limiter.NextBookingUs(), 5150000u); // the dropped grant still holds its place
    pause.Reset();
    during_sleep = nullptr;
    sleeps.clear();
    EXPECT_EQ(limiter.Acquire(pause, stop, kBlock), 1000u); // behind the dropped one
    EXPECT_EQ(now, 5150000u);

    // Waiting behind a booking a minute ahead, the limit is raised: the wait books again at once.
    limiter.SetLimit(1);
    EXPECT_EQ(limiter.Acquire(pause, stop, kBlock), 1u);
    during_sleep = [&]
    {
        if (limiter.Limit() == 1)
            limiter.SetLimit(1 << 30);
    };
    sleeps.clear();
    EXPECT_EQ(limiter.Acquire(pause, stop, kBlock), kBlock);
    EXPECT_EQ(sleeps.size(), 1u);
    EXPECT_LE(sleeps.front(), kLimiterSliceMs * 1000);

    stop.Set();
    EXPECT_EQ(limiter.Acquire(pause, stop, kBlock), 0u);
    limiter.SetLimit(0);
    stop.Reset();
    EXPECT_EQ(limiter.Acquire(pause, stop, kBlock), kBlock);
}

} // namespace
} // namespace engine

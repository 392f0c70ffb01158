#include "engine/rate_limiter.h"
#include "engine/task_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

// A long wait ends as soon as the task is paused or a new limit is set; nobody sits out old bookings.
TEST(RateLimiter, ALongWaitEndsOnPauseOrANewLimit)
{
    RateLimiter limiter;
    DownloadTask task;
    limiter.SetLimit(10);           // 64 KiB = 1.8 hours: a wait that ends in seconds was cut short
    limiter.Throttle(task, kBlock); // the first booking starts now

    const auto started = std::chrono::steady_clock::now();
    std::thread pauser(
        [&task]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            task.pause_event.Set();
        });
    limiter.Throttle(task, kBlock);
    pauser.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));

    task.pause_event.Reset();
    const auto again = std::chrono::steady_clock::now();
    std::thread changer(
        [&limiter]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            limiter.SetLimit(0);
        });
    limiter.Throttle(task, kBlock); // booked after the first two, hours ahead
    changer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(60));
}

} // namespace
} // namespace engine

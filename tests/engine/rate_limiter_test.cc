#include "engine/rate_limiter.h"

#include <gtest/gtest.h>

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
        std::uint64_t want_sleep;
        std::uint64_t want_next;
    };
    // 64 KiB at 65536 B/s costs one second; the line never reaches more than 2 s ahead and no
    // sleep lasts more than 1 s.
    const std::vector<Step> steps = {
        {1000, kBlock, 0, 2000},   {1000, kBlock, 1000, 3000}, {1000, kBlock, 1000, 3000},
        {2500, kBlock, 500, 4000}, {9000, kBlock, 0, 10000},   {9000, 10, 1000, 10001}, // at least 1 ms
    };
    std::uint64_t next = 0;
    for (const auto& s : steps)
    {
        EXPECT_EQ(BookTransfer(65536, next, s.now, s.bytes), s.want_sleep) << s.now;
        EXPECT_EQ(next, s.want_next) << s.now;
    }
}

// Readers that sleep as told approach the limit over a simulated minute, one or several of them.
// (Each reader still reads at least one block per second, so the limit holds only above
// readers x 64 KiB/s.)
TEST(BookTransfer, ReadersTogetherApproachTheLimit)
{
    for (const int readers : {1, 2, 6})
    {
        constexpr std::uint64_t kLimit = 1000000;
        std::vector<std::uint64_t> wake(readers, 5000);
        std::uint64_t next = 0;
        std::uint64_t bytes = 0;
        const std::uint64_t end = 5000 + 60000;
        for (;;)
        {
            // The reader that wakes first reads next, as the threads would.
            auto first = std::min_element(wake.begin(), wake.end());
            if (*first >= end)
                break;
            const std::uint64_t now = *first;
            const std::uint64_t sleep = BookTransfer(kLimit, next, now, kBlock);
            bytes += kBlock;
            *first = now + sleep + 1; // plus the time to write the block
        }
        const double rate = static_cast<double>(bytes) / 60.0;
        EXPECT_NEAR(rate, static_cast<double>(kLimit), kLimit * 0.05) << readers << " readers";
    }
}

} // namespace
} // namespace engine

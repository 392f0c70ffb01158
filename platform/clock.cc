/*
 * Reads CLOCK_MONOTONIC and turns its seconds and nanoseconds into milliseconds or microseconds;
 * TickCount keeps the low 32 bits of the millisecond count. Example: 5 s and 250000000 ns give
 * 5250 ms.
 */
#include "platform/clock.h"

#include <time.h>

namespace platform
{

std::uint64_t TickCount64()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::uint64_t TickCountMicros()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::uint32_t TickCount()
{
    return static_cast<std::uint32_t>(TickCount64());
}

} // namespace platform

// Millisecond ticks of the monotonic clock.
#pragma once

#include <cstdint>

namespace platform
{

// Milliseconds since an arbitrary start; never goes back.
[[nodiscard]] std::uint64_t TickCount64();
// Microseconds of the same clock.
[[nodiscard]] std::uint64_t TickCountMicros();
// Milliseconds truncated to 32 bits; users compare by unsigned difference, which survives the wrap.
[[nodiscard]] std::uint32_t TickCount();

} // namespace platform

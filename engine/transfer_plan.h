// Planning an attempt: which byte ranges the task's connections start with.
#pragma once

#include "engine/engine_state.h"

#include <array>
#include <cstdint>

namespace engine
{

inline constexpr std::uint64_t kFourSegmentsFrom = 4194304; // 4 MiB
inline constexpr std::uint64_t kSixSegmentsFrom = 33554432; // 32 MiB

// The last byte of the one range of a download whose length the server does not tell (a 200
// without Content-Length: chunked, or ended by closing). That range is fetched without Range from
// byte 0 on every attempt and runs until the body ends; the size then becomes what arrived. Until
// then the task's size is 0.
inline constexpr std::uint64_t kOpenEnd = UINT64_MAX - 1;

// Under the table lock: whether the task's plan is that one open range.
[[nodiscard]] bool LengthUnknownLocked(const DownloadTask& task);
// Under the table lock: size 0, no ranges, one open range from byte 0 with nothing done.
void PlanOpenEndedLocked(DownloadTask& task);

// 1, 4 or 6.
[[nodiscard]] int PlannedSegmentCount(std::uint64_t size);

struct SegmentPlan
{
    std::int32_t count = 0;
    std::array<Segment, kMaxSegments> segment{};
};

// `count` contiguous ranges covering bytes 0 … size − 1, differing in length by at most one byte.
[[nodiscard]] SegmentPlan BuildSegmentPlan(std::uint64_t size, std::int32_t count);

// Under the table lock: whether the task's plan fits its size. A plan from an earlier attempt or a
// record is kept only then.
[[nodiscard]] bool PlanFitsLocked(const DownloadTask& task);

// Keeps a plan that fits, or makes a new one; sets the task downloading and clears the last
// attempt's failure. Returns the number of ranges.
std::int32_t PlanAttempt(DownloadEngine::State& engine, DownloadTask& task);

} // namespace engine

#include "engine/transfer_plan.h"

#include <mutex>

namespace engine
{
namespace
{

void ApplyPlanLocked(DownloadTask& task, const SegmentPlan& plan)
{
    task.segment_count = plan.count;
    task.segment = plan.segment;
    task.done = 0;
}

} // namespace

// A range past the end would grow the file, and progress beyond a range would claim bytes that
// were never written.
bool PlanFitsLocked(const DownloadTask& task)
{
    if (task.segment_count < 1 || task.segment_count > kMaxSegments)
        return false;
    for (std::int32_t i = 0; i < task.segment_count; ++i)
    {
        const Segment& s = task.segment[i];
        if (s.start > s.end || s.end >= task.size || s.done > s.end - s.start + 1)
            return false;
    }
    return true;
}

bool LengthUnknownLocked(const DownloadTask& task)
{
    return task.size == 0 && !task.range && task.segment_count == 1 && task.segment[0].start == 0 &&
           task.segment[0].end == kOpenEnd;
}

void PlanOpenEndedLocked(DownloadTask& task)
{
    SegmentPlan plan;
    plan.count = 1;
    plan.segment[0] = Segment{.start = 0, .end = kOpenEnd, .done = 0};
    task.size = 0;
    task.range = false;
    ApplyPlanLocked(task, plan);
}

int PlannedSegmentCount(std::uint64_t size)
{
    if (size < kFourSegmentsFrom)
        return 1;
    if (size < kSixSegmentsFrom)
        return 4;
    return 6;
}

SegmentPlan BuildSegmentPlan(std::uint64_t size, std::int32_t count)
{
    SegmentPlan plan;
    plan.count = count;
    const auto n = static_cast<std::uint64_t>(count);
    // size × i / n without overflow: size = q × n + r, and r × i < n².
    const auto boundary = [size, n](std::uint64_t i) { return (size / n) * i + (size % n) * i / n; };
    for (std::int32_t i = 0; i < count; ++i)
    {
        const auto k = static_cast<std::uint64_t>(i);
        const std::uint64_t next = boundary(k + 1);
        plan.segment[i] = Segment{.start = boundary(k), .end = next == 0 ? 0 : next - 1, .done = 0};
    }
    return plan;
}

std::int32_t PlanAttempt(DownloadEngine::State& engine, DownloadTask& task)
{
    std::scoped_lock lock(engine.table_lock);
    if (LengthUnknownLocked(task))
        PlanOpenEndedLocked(task); // from byte 0 again: nothing says the earlier bytes still fit
    else if (task.size == 0)
        ApplyPlanLocked(task, SegmentPlan{}); // an empty file: nothing to fetch, complete at once
    else if (!task.range)
        ApplyPlanLocked(task, BuildSegmentPlan(task.size, 1));
    else if (task.segment_count == 0 || !PlanFitsLocked(task))
        ApplyPlanLocked(task, BuildSegmentPlan(task.size, PlannedSegmentCount(task.size)));
    engine.table.SetStateLocked(task, TaskState::kDownloading);
    task.error.clear();
    task.error_detail.clear();
    task.segment_failed = false;
    return task.segment_count;
}

} // namespace engine

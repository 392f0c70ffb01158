/*
 * Turns task state numbers into names and progress into percentages, and tallies tasks into
 * TaskCounts by state.
 */
#include "engine/engine.h"

namespace engine
{

const char* TaskStateName(std::int32_t state)
{
    switch (state)
    {
    // Names numbers 0 to 6; any other number gives "unknown".
    case 0:
        return "queued";
    case 1:
        return "probing";
    case 2:
        return "downloading";
    case 3:
        return "paused";
    case 4:
        return "done";
    case 5:
        return "error";
    case 6:
        return "canceled";
    default:
        return "unknown";
    }
}

std::int64_t PercentOf(std::uint64_t done, std::uint64_t size)
{
    // Integer division truncates: done 512 of size 2048 gives 25, and done 1 of 3 gives 33. An
    // unknown size (0) gives 0.
    return size == 0 ? 0 : static_cast<std::int64_t>(done * 100 / size);
}

void TaskCounts::Add(TaskState state, std::int64_t n)
{
    // A negative n takes tasks away. Every state moves total, but a state with no case (canceled)
    // moves only total.
    total += n;
    switch (state)
    {
    case TaskState::kQueued:
        queued += n;
        break;
    case TaskState::kProbing:
    case TaskState::kDownloading:
        active += n;
        break;
    case TaskState::kPaused:
        paused += n;
        break;
    case TaskState::kDone:
        done += n;
        break;
    case TaskState::kError:
        error += n;
        break;
    default:
        break;
    }
}

} // namespace engine

#include "engine/transfer_settle.h"

#include "engine/transfer.h"
#include "engine/transfer_plan.h"
#include "engine/transfer_prepare.h"
#include "platform/unique_fd.h"

#include <mutex>

#include <fcntl.h>

namespace engine
{
namespace
{

// A task that failed on a full disk keeps its bytes but not the space it reserved for the rest:
// it may sit in error for long, and the user may need that space to make room.
void GiveBackAfterDiskFull(DownloadEngine::State& engine, DownloadTask& task, const std::string& path)
{
    bool disk_full = false;
    {
        std::scoped_lock lock(engine.table_lock);
        disk_full = task.segment_failed && task.error == kDiskWriteFailed && !task.canceled;
    }
    if (!disk_full)
        return;
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd)
        GiveBackUnwritten(engine, task, fd.Get());
}

} // namespace

TransferOutcome SettleTransfer(DownloadEngine::State& engine, DownloadTask& task, const std::string& path)
{
    GiveBackAfterDiskFull(engine, task, path);

    std::scoped_lock lock(engine.table_lock);
    std::uint64_t sum = 0;
    std::uint64_t total = 0;
    for (std::int32_t i = 0; i < task.segment_count; ++i)
    {
        const Segment& s = task.segment[i];
        sum += s.done;
        if (s.end >= s.start)
            total += s.end - s.start + 1;
    }
    task.done = sum;
    if (task.canceled)
        return TransferOutcome::kCanceled;
    if (task.pause_event.IsSet())
        return TransferOutcome::kPaused;
    if (task.segment_failed)
        return TransferOutcome::kFailed;
    // A range still open never arrived whole, whatever it counts.
    if (!LengthUnknownLocked(task) && (sum >= total || sum >= task.size))
        return TransferOutcome::kCompleted;
    if (task.error.empty())
        task.error = kSegmentsIncomplete;
    return TransferOutcome::kFailed;
}

} // namespace engine

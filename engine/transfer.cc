/*
 * Runs one download attempt end to end. It copies the path and size under the table lock, prepares
 * the target file, plans the ranges, and saves a record unless the plan is one small range
 * starting from nothing. It then starts hashing, runs the segments and settles the result. The
 * helpers here give segments shared ways to fail, notice interruption and detect a vanished
 * target.
 */
#include "engine/transfer.h"

#include "engine/records.h"
#include "engine/segment_runner.h"
#include "engine/transfer_plan.h"
#include "engine/transfer_prepare.h"
#include "engine/transfer_settle.h"
#include "engine/worker.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <sys/stat.h>

namespace engine
{

std::uint64_t NowMs()
{
    // Steady-clock milliseconds have no calendar meaning; only differences between two NowMs
    // values count.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(TransferClock::now().time_since_epoch()).count());
}

void FailSegment(DownloadEngine::State& engine, DownloadTask& task, const Failure& failure, std::string detail)
{
    {
        std::scoped_lock lock(engine.table_lock);
        // The flag and failure are recorded under the lock before stop is signalled, so segments
        // woken by the stop already see them.
        task.segment_failed = true;
        TaskTable::NoteFailureLocked(task, failure, std::move(detail));
    }
    task.stop_event.Set();
}

bool Interrupted(const DownloadTask& task)
{
    return task.pause_event.IsSet() || task.stop_event.IsSet();
}

std::string TargetGoneCause(const TargetWatch& watch, std::uint64_t size, bool check_size)
{
    struct stat held
    {
    };
    if (::fstat(watch.fd, &held) != 0)
        return watch.path + ": " + std::strerror(errno);
    // A link count of zero means the open descriptor still works but no folder holds the file.
    if (held.st_nlink == 0)
        return watch.path + ": " + std::strerror(ENOENT) + " (deleted while it was written)";
    struct stat there
    {
    };
    // lstat rather than stat, so a symlink placed at the path counts as a different file.
    if (::lstat(watch.path.c_str(), &there) != 0)
        return watch.path + ": " + std::strerror(errno);
    if (there.st_dev != held.st_dev || there.st_ino != held.st_ino)
        return watch.path + ": another file now stands at this path";
    // For example, a file holding 1000 bytes checked against size 4096 reports "1000 bytes instead
    // of 4096".
    if (check_size && static_cast<std::uint64_t>(held.st_size) < size)
        return watch.path + ": " + std::to_string(held.st_size) + " bytes instead of " + std::to_string(size);
    return {};
}

void ForgetProgressLocked(DownloadTask& task)
{
    task.done = 0;
    task.segment_count = 0;
    task.segment.Clear();
}

TransferOutcome Transfer(DownloadEngine::State& engine, DownloadTask& task)
{
    std::string path;
    std::uint64_t size = 0;
    {
        // Copied under the lock so that PrepareTarget can run without holding it.
        std::scoped_lock lock(engine.table_lock);
        path = task.path;
        size = task.size;
    }
    platform::UniqueFd target;
    if (!PrepareTarget(engine, task, path, size, target))
        return TransferOutcome::kFailed;
    const TargetWatch watch{target.Get(), path};
    const std::int32_t segment_count = PlanAttempt(engine, task);
    bool small_from_nothing = false;
    {
        std::scoped_lock lock(engine.table_lock);
        small_from_nothing =
            segment_count == 1 && !LengthUnknownLocked(task) && task.size <= kSmallestShareBytes && task.done == 0;
    }
    // Before any segment writes: a crash from here on leaves a record holding this plan, and the
    // pre-sized file is on disk before the record that describes it. One small range fetched from
    // its first byte needs none: the probe's record makes a restart plan afresh, which loses at most
    // that range.
    if (!small_from_nothing)
        SaveRecord(engine, task, FlushTarget::kYes);
    std::unique_ptr<InOrderHasher> hasher = StartHashing(engine, task, path);
    RunSegments(engine, task, segment_count, watch);
    {
        std::scoped_lock lock(engine.table_lock);
        // The task's reference is cleared under the lock, while the local unique_ptr keeps the
        // hasher alive through SettleTransfer.
        task.hasher = nullptr;
    }
    return SettleTransfer(engine, task, watch, hasher.get());
}

} // namespace engine

#include "engine/transfer_settle.h"

#include "engine/file_naming.h"
#include "engine/records.h"
#include "engine/transfer.h"
#include "engine/transfer_plan.h"
#include "engine/transfer_prepare.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <mutex>
#include <vector>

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
        disk_full = task.segment_failed && task.failure == FailureCause::kDiskWriteFailed && !task.canceled;
    }
    if (!disk_full)
        return;
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd)
        GiveBackUnwritten(engine, task, fd.Get());
}

// The algorithms of the task's expected digests, each once.
std::vector<DigestAlgorithm> AlgorithmsLocked(const DownloadTask& task)
{
    std::vector<DigestAlgorithm> algorithms;
    for (const ExpectedDigest* expected : {task.checksum.get(), task.declared_digest.get()})
        if (expected != nullptr &&
            std::find(algorithms.begin(), algorithms.end(), expected->algorithm) == algorithms.end())
            algorithms.push_back(expected->algorithm);
    return algorithms;
}

// Sums the ranges into the task's progress and tells how the attempt ended, before any check of its
// bytes.
TransferOutcome SumUp(DownloadEngine::State& engine, DownloadTask& task, const TargetWatch& watch)
{
    GiveBackAfterDiskFull(engine, task, watch.path);

    // A failure already reported (the write that failed, or the target seen gone while the segments
    // ran) keeps its cause; a pause or a remove needs no check, the next attempt opens the target afresh.
    std::uint64_t size = 0;
    bool check = false;
    bool known_size = false;
    {
        std::scoped_lock lock(engine.table_lock);
        size = task.size;
        known_size = !LengthUnknownLocked(task);
        check = !task.canceled && !task.pause_event.IsSet() && !task.segment_failed;
    }
    const std::string gone = check ? TargetGoneCause(watch, size, known_size) : std::string();
    bool vanished = false;
    {
        std::scoped_lock lock(engine.table_lock);
        if (!gone.empty())
        {
            task.segment_failed = true;
            TaskTable::NoteFailureLocked(task, FailureCause::kTargetVanished, gone);
        }
        vanished = task.segment_failed && task.failure == FailureCause::kTargetVanished;
        // What a vanished target held is lost, whoever saw it go: the next attempt starts over.
        if (vanished)
            ForgetProgressLocked(task);
    }
    // When it is the download folder that went, it is made again for the tasks after this one, and
    // said once.
    if (vanished && InDownloadFolder(engine, watch.path))
        (void)EnsureDownloadFolder(engine);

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
        TaskTable::NoteFailureLocked(task, FailureCause::kSegmentsIncomplete,
                                     task.error_detail.str()); // the last cut's
    return TransferOutcome::kFailed;
}

// Hashes what is left of the file and compares it with every expected digest.
TransferOutcome Verify(DownloadEngine::State& engine, DownloadTask& task, const std::string& path,
                       InOrderHasher* hasher)
{
    std::vector<DigestAlgorithm> algorithms;
    std::vector<ExpectedDigest> expected;
    std::uint64_t size = 0;
    {
        std::scoped_lock lock(engine.table_lock);
        algorithms = AlgorithmsLocked(task);
        for (const ExpectedDigest* e : {task.checksum.get(), task.declared_digest.get()})
            if (e != nullptr)
                expected.push_back(*e);
        size = task.size;
    }
    if (expected.empty())
        return TransferOutcome::kCompleted;
    std::unique_ptr<InOrderHasher> own;
    if (hasher == nullptr)
    {
        own = std::make_unique<InOrderHasher>(path, algorithms);
        hasher = own.get();
    }
    const std::vector<std::string> digests = hasher->Finish(size);
    std::string detail;
    bool matches = !digests.empty();
    if (!matches)
        detail = "the file could not be read back";
    for (const ExpectedDigest& e : expected)
    {
        if (digests.empty())
            break;
        const auto at = std::find(algorithms.begin(), algorithms.end(), e.algorithm) - algorithms.begin();
        const ExpectedDigest actual{e.algorithm, digests[static_cast<std::size_t>(at)]};
        if (actual != e)
        {
            matches = false;
            detail = "expected " + FormatChecksum(e) + ", got " + FormatChecksum(actual);
            break;
        }
    }
    if (matches)
    {
        std::scoped_lock lock(engine.table_lock);
        task.verified = true;
        return TransferOutcome::kCompleted;
    }
    // The file stays for inspection; nothing may resume into it. The path goes first, so that no save
    // copied from here on has a record to write; the deletion then drops any copy made before.
    {
        std::scoped_lock lock(engine.table_lock);
        TaskTable::NoteFailureLocked(task, FailureCause::kChecksumMismatch, std::move(detail));
        ForgetProgressLocked(task);
        engine.table.SetPathLocked(task, std::string());
    }
    DeleteRecordOfCompleted(engine, path);
    return TransferOutcome::kFailed;
}

} // namespace

std::unique_ptr<InOrderHasher> StartHashing(DownloadEngine::State& engine, DownloadTask& task, const std::string& path)
{
    std::vector<DigestAlgorithm> algorithms;
    std::vector<Segment> kept;
    {
        std::scoped_lock lock(engine.table_lock);
        if (!task.range)
            return nullptr;
        algorithms = AlgorithmsLocked(task);
        for (std::int32_t i = 0; i < task.segment_count; ++i)
            kept.push_back(task.segment[i]);
    }
    if (algorithms.empty())
        return nullptr;
    auto hasher = std::make_unique<InOrderHasher>(path, std::move(algorithms));
    for (const Segment& s : kept)
        hasher->OnDisk(s.start, s.done);
    std::scoped_lock lock(engine.table_lock);
    task.hasher = hasher.get();
    return hasher;
}

TransferOutcome SettleTransfer(DownloadEngine::State& engine, DownloadTask& task, const TargetWatch& watch,
                               InOrderHasher* hasher)
{
    const TransferOutcome outcome = SumUp(engine, task, watch);
    if (outcome != TransferOutcome::kCompleted)
        return outcome;
    return Verify(engine, task, watch.path, hasher);
}

} // namespace engine

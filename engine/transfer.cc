#include "engine/transfer.h"

#include "engine/records.h"
#include "engine/segment_runner.h"
#include "engine/transfer_plan.h"
#include "engine/transfer_prepare.h"
#include "engine/transfer_settle.h"
#include "engine/worker.h"

#include <mutex>
#include <string>
#include <utility>

namespace engine
{

std::uint64_t NowMs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(TransferClock::now().time_since_epoch()).count());
}

void FailSegment(DownloadEngine::State& engine, DownloadTask& task, std::string message, std::string detail)
{
    {
        std::scoped_lock lock(engine.table_lock);
        task.segment_failed = true;
        task.error = std::move(message);
        task.error_detail = std::move(detail);
    }
    task.stop_event.Set();
}

bool Interrupted(const DownloadTask& task)
{
    return task.pause_event.IsSet() || task.stop_event.IsSet();
}

TransferOutcome Transfer(DownloadEngine::State& engine, DownloadTask& task)
{
    std::string path;
    std::uint64_t size = 0;
    {
        std::scoped_lock lock(engine.table_lock);
        path = task.path;
        size = task.size;
    }
    if (!PrepareTarget(engine, task, path, size))
        return TransferOutcome::kFailed;
    const std::int32_t segment_count = PlanAttempt(engine, task);
    // Before any segment writes: a crash from here on leaves a record holding this plan, and the
    // pre-sized file is on disk before the record that describes it.
    SaveRecord(engine, task, FlushTarget::kYes);
    std::unique_ptr<InOrderHasher> hasher = StartHashing(engine, task, path);
    RunSegments(engine, task, segment_count);
    {
        std::scoped_lock lock(engine.table_lock);
        task.hasher = nullptr;
    }
    return SettleTransfer(engine, task, path, hasher.get());
}

} // namespace engine

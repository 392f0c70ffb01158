// Settling an attempt once its connections have ended: the sums of the ranges decide the outcome.
#pragma once

#include "engine/internal.h"
#include "engine/transfer.h"
#include "engine/worker.h"

#include <string>

namespace engine
{

// Sums the ranges into the task's progress and tells how the attempt ended. A task that failed on
// a full disk gives back the space reserved for its unwritten rest of the watched target. A download
// is complete only when its file is still at its path with its size: a target that vanished fails
// the attempt with its cause, and the next attempt starts over.
TransferOutcome SettleTransfer(DownloadEngine::State& engine, DownloadTask& task, const TargetWatch& watch);

} // namespace engine

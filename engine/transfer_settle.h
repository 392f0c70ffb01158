// Settling an attempt once its connections have ended: the sums of the ranges decide the outcome.
#pragma once

#include "engine/worker.h"

#include <string>

namespace engine
{

// Sums the ranges into the task's progress and tells how the attempt ended. A task that failed on
// a full disk gives back the space reserved for its unwritten rest of `path`.
TransferOutcome SettleTransfer(DownloadEngine::State& engine, DownloadTask& task, const std::string& path);

} // namespace engine

// One range's connections: each asks for what is left of the range, and how it ended decides
// whether another follows and after how long. A connection that moved bytes is simply picked up
// again; one that got nowhere counts against a limit of five and waits longer each time (or as
// long as the server's Retry-After says, within the longest wait). Also the quirks of servers that
// answer a range otherwise than asked.
#pragma once

#include "engine/segment_runner.h"

namespace engine
{

// Fetches range `index` of the task until it is done, the task is interrupted, the runner takes
// the range over, or the reconnects run out; reports failure only through the task
// (segment_failed, error, stop_event).
void RunSegment(DownloadEngine::State& engine, DownloadTask& task, int index, SlotControl& control);

} // namespace engine

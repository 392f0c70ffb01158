// What a task worker calls for one attempt. Probe and Transfer live in probe.cc and transfer.cc.
#pragma once

#include "engine/engine_state.h"
#include "engine/internal.h"

namespace engine
{

// One probe of the task: true with the task updated (name, path, size, range, validators) and its
// record saved; false with `error` set (or left empty for the worker's default message).
bool Probe(DownloadEngine::State& engine, DownloadTask& task);

enum class TransferOutcome
{
    kCompleted,
    kPaused,
    kCanceled,
    kFailed,
};

// Prepares the target, plans the segments, runs them and sums the progress. Sets the state to
// downloading just before the segments start; every other state change is the worker's.
TransferOutcome Transfer(DownloadEngine::State& engine, DownloadTask& task);

} // namespace engine

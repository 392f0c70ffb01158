// The launcher and the task workers.
//
// One launcher thread per engine runs a pass whenever a task is queued or resumed, a worker ends
// or the engine stops, and at least every 150 ms while a task runs (every second otherwise, so that
// an idle engine hardly wakes). A pass claims queued tasks in table order while fewer than the
// engine's max_running (the user's "downloads at once") are running (removed tasks still finishing
// count), samples every task's speed, moves the change number when what the running tasks show
// (progress, name, texts) changed since the last look at most every kChangeSampleMs, and starts one
// detached worker per claimed task. A saver thread of its own rewrites the records of running tasks
// every record_save_ms (engine/engine_state.h).
//
// A worker runs one attempt (probe, then transfer) and sets its final state:
//
//   probe fails              -> canceled (files deleted) if removed, else error (record saved)
//   probe ends without a message while a pause is asked (a wait for a busy server cut short)
//                            -> paused, record saved
//   stop event after probe   -> canceled (files deleted) if removed, else error, no record
//   pause event after probe  -> paused, record saved
//   transfer failed          -> canceled (files deleted) if removed, else error (record saved)
//   transfer canceled        -> canceled, files deleted
//   transfer paused          -> canceled if removed meanwhile, else paused (record saved)
//   transfer completed       -> canceled if removed meanwhile, else done (record deleted)
//
// Then it clears `running` and, when the task was removed, takes it out of the table and frees it.
// In the same look under the lock it claims the next queued task while fewer than max_running run,
// and runs that one next on the same thread; only when it claims none is the launcher woken.
#pragma once

#include "engine/engine_state.h"
#include "engine/internal.h"

#include <cstdint>

namespace engine
{

inline constexpr std::uint32_t kSpeedSampleMs = 500;
// The time constant of the shown speed's moving average: a limiter that lets 64 KiB blocks through
// in bursts, or a server that sends in spurts, would otherwise make the figure (and the time left
// that follows it) jump from one sample to the next.
inline constexpr std::uint32_t kSpeedSmoothingMs = 2000;

// The speed shown after a sample of `measured` bytes per second over `elapsed_ms`, given the one
// shown before (`shown`, 0 right after a start): an exponential average over about
// kSpeedSmoothingMs, starting from the first sample.
[[nodiscard]] std::uint64_t SmoothedSpeed(std::uint64_t shown, std::uint64_t measured, std::uint32_t elapsed_ms);
inline constexpr std::uint32_t kChangeSampleMs = 250;
inline constexpr int kIdleLauncherPassMs = 1000;

// Starts the launcher thread; false when the thread cannot be created.
[[nodiscard]] bool StartLauncher(DownloadEngine::State& engine);
// One launcher pass. The launcher's loop calls it; tests built without a launcher call it by hand.
void RunLauncherPass(DownloadEngine::State& engine);
// One attempt of a task its worker owns.
void ProcessTask(DownloadEngine::State& engine, DownloadTask& task);

} // namespace engine

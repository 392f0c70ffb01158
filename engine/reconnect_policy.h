// One range's connections: each asks for what is left of the range, and how it ended decides
// whether another follows and after how long. A connection that moved bytes is simply picked up
// again; one that got nowhere counts against a limit of five and waits longer each time (or as
// long as the server's Retry-After says, at most five minutes, with the wait shown as the task's
// status text). The probe asks again by the same rules. An answer that cannot improve (unusable
// lengths, an oversized header, a malformed chunked body, an untrusted certificate) ends the range
// at once with its cause, and so does a range answered from another version of the file (its
// strong ETag, else its Last-Modified, or its total differs from the probe's). Also the quirks of
// servers that answer a range otherwise than asked.
#pragma once

#include "engine/internal.h"
#include "engine/segment_runner.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace engine
{

// Tries after the first that got nowhere; each wait doubles the one before.
inline constexpr int kMaxReconnects = 5;
// The longest a server's Retry-After is waited for.
inline constexpr std::int64_t kLongestRetryAfterS = 300;

// Answers worth asking again: the server is busy, overloaded or failing for now (408, 429, 500,
// 502, 503, 504).
[[nodiscard]] bool RetryableStatus(int status);

// The wait before the try after `failures` failed ones: unit, 2 × unit … 16 × unit, or the server's
// Retry-After (when not negative) up to kLongestRetryAfterS.
[[nodiscard]] std::chrono::milliseconds RetryWait(int unit_ms, int failures, std::int64_t retry_after_s);

// The task's status text while it waits for a busy server before asking again.
[[nodiscard]] std::string BusyRetryText(std::int64_t seconds);

// Waits `wait` before the next try, showing the seconds left as the task's status text when the
// server said it is busy. False when a pause or a stop came first.
[[nodiscard]] bool WaitBeforeRetry(DownloadEngine::State& engine, DownloadTask& task, std::chrono::milliseconds wait,
                                   bool busy);

// Fetches range `index` of the task until it is done, the task is interrupted, the runner takes
// the range over, or the reconnects run out; reports failure only through the task
// (segment_failed, error, stop_event).
void RunSegment(DownloadEngine::State& engine, DownloadTask& task, int index, SlotControl& control);

} // namespace engine

// The segmented transfer, shared by its steps: prepare (transfer_prepare.cc), plan
// (transfer_plan.cc), run (segment_runner.cc, reconnect_policy.cc, block_sink.cc) and settle
// (transfer_settle.cc); Transfer() in transfer.cc calls them in that order.
//
// After a successful probe the target file is set to the task's full size (and its blocks reserved
// where the file system can; refused with a message naming the space needed and free when the
// folder lacks room, and given back when the disk fills anyway), and the file is split into byte ranges: one when the
// server does not honour ranges or the file is under 4 MiB, four under 32 MiB, six from there on. A plan kept from an
// earlier attempt (or a record) continues each range at start + done. Each range runs on its own thread over its own
// connection and writes at its own offsets, so the writes never overlap.
//
// A segment gathers the body into 64 KiB blocks, since libcurl hands over at most 16 KiB at a time.
// Each block is charged to the rate limiter, written with pwrite and only then counted, under the
// table lock, in the segment's and the task's progress; a saved record therefore never counts a
// byte that was not handed to the file. Bytes past the segment's end are never written. Pause,
// remove and engine stop reach a segment between blocks and, through the HTTP layer's abort hook,
// within about a second even while the server sends nothing.
//
// A segment accepts a 206 whose Content-Range begins at the byte it asked for, and a 200 only when
// it is the task's one segment and starts at byte 0 with nothing done. The request carries If-Range
// with the ETag, or with Last-Modified when there is no ETag, so a changed file comes back as a 200
// and is refused rather than mixed into the old bytes.
#pragma once

#include "engine/engine_state.h"
#include "engine/internal.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace engine
{

inline constexpr std::size_t kSegmentBlockBytes = 65536;
// A larger piece of a body, received whole while nothing is gathered, is written as it came, up to
// this much at once (the HTTP layer receives up to 256 KiB per read).
inline constexpr std::size_t kLargestWriteBytes = 4 * kSegmentBlockBytes;

using TransferClock = std::chrono::steady_clock;

// Milliseconds of TransferClock.
[[nodiscard]] std::uint64_t NowMs();

// Marks the attempt failed (a later failing segment replaces an earlier one's failure) and makes
// every other segment of the task stop.
void FailSegment(DownloadEngine::State& engine, DownloadTask& task, const Failure& failure, std::string detail = {});

// Pause, remove or engine stop asked the task's segments to end.
[[nodiscard]] bool Interrupted(const DownloadTask& task);

// The target an attempt writes, held open from its preparation to its end, so that the file the
// segments write can be told from what is at its path: a download folder deleted or unmounted
// mid-download leaves the segments writing into a file no path leads to.
struct TargetWatch
{
    int fd = -1;
    std::string path;
};

// Why the watched file is no longer the task's target: gone from every folder (its last link
// removed), another file (or nothing) at its path, or shorter than `size` (with `check_size`).
// Empty while it is still the target.
[[nodiscard]] std::string TargetGoneCause(const TargetWatch& watch, std::uint64_t size, bool check_size);

// The bytes a vanished target held are lost: the task starts over from its first byte (and plans
// afresh) on its next attempt. Call with table_lock held.
void ForgetProgressLocked(DownloadTask& task);

} // namespace engine

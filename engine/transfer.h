// The segmented transfer.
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

#include "engine/worker.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace engine
{

inline constexpr std::uint64_t kFourSegmentsFrom = 4194304; // 4 MiB
inline constexpr std::uint64_t kSixSegmentsFrom = 33554432; // 32 MiB
inline constexpr std::size_t kSegmentBlockBytes = 65536;

// The last byte of the one range of a download whose length the server does not tell (a 200
// without Content-Length: chunked, or ended by closing). That range is fetched without Range from
// byte 0 on every attempt and runs until the body ends; the size then becomes what arrived. Until
// then the task's size is 0.
inline constexpr std::uint64_t kOpenEnd = UINT64_MAX - 1;

// Under the table lock: whether the task's plan is that one open range.
[[nodiscard]] bool LengthUnknownLocked(const DownloadTask& task);
// Under the table lock: size 0, no ranges, one open range from byte 0 with nothing done.
void PlanOpenEndedLocked(DownloadTask& task);

// 1, 4 or 6.
[[nodiscard]] int PlannedSegmentCount(std::uint64_t size);

struct SegmentPlan
{
    std::int32_t count = 0;
    std::array<Segment, kMaxSegments> segment{};
};

// `count` contiguous ranges covering bytes 0 … size − 1, differing in length by at most one byte.
[[nodiscard]] SegmentPlan BuildSegmentPlan(std::uint64_t size, std::int32_t count);

// The message of a transfer refused for lack of space: the bytes still needed and those free.
[[nodiscard]] std::string NoSpaceMessage(std::uint64_t needed, std::uint64_t free);

// Releases the blocks of `fd` (the task's target) that hold no fetched byte: the unwritten rest of
// every segment of a plan that fits the file, or the whole file when there is no such plan. The
// length and the fetched bytes stay.
void GiveBackUnwritten(DownloadEngine::State& engine, DownloadTask& task, int fd);

// Fetches segment `index` of the task; reports failure only through the task (segment_failed,
// error, stop_event).
void SegmentThread(DownloadEngine::State& engine, DownloadTask& task, int index) noexcept;

} // namespace engine

// Preparing the target of an attempt: the file is created (never through a link), the space it
// still lacks is booked against what other tasks are reserving at the same moment, and the file is
// set to its full size with its blocks reserved where that pays.
#pragma once

#include "engine/engine_state.h"
#include "engine/internal.h"
#include "platform/unique_fd.h"

#include <cstdint>
#include <string>

namespace engine
{

// Whether a target on a file system of this type (statfs f_type) gets its blocks reserved up front:
// on ext2/3/4, xfs and btrfs always (extents, cheap); on tmpfs only with no rate limit in force (it
// clears every page first); elsewhere never. A target sized without reserving has its unwritten
// rest counted as taken when other tasks check for room.
[[nodiscard]] bool ReservesBlocks(std::int64_t file_system_type, bool rate_limited);
// The same for the file system `fd` lies on; false when it cannot be read.
[[nodiscard]] bool ReservesBlocksAt(int fd, bool rate_limited);

// Releases the blocks of `fd` (the task's target) that hold no fetched byte: the unwritten rest of
// every segment of a plan that fits the file, or the whole file when there is no such plan. The
// length and the fetched bytes stay.
void GiveBackUnwritten(DownloadEngine::State& engine, DownloadTask& task, int fd);

// Opens `path` (created again, with the download folder, when it is gone: the task then starts over
// from its first byte) and sizes it to `size` bytes; `target` keeps it open for the attempt. False
// with the task's error set when the file cannot be created or the folder lacks room.
[[nodiscard]] bool PrepareTarget(DownloadEngine::State& engine, DownloadTask& task, const std::string& path,
                                 std::uint64_t size, platform::UniqueFd& target);

} // namespace engine

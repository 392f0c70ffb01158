// Preparing the target of an attempt: the file is created (never through a link), the space it
// still lacks is booked against what other tasks are reserving at the same moment, and the file is
// set to its full size with its blocks reserved where the file system does so cheaply.
#pragma once

#include "engine/engine_state.h"
#include "engine/internal.h"
#include "platform/unique_fd.h"

#include <cstdint>
#include <string>

namespace engine
{

// Whether reserving a file's blocks up front is cheap on a file system of this type (statfs
// f_type): true for ext2/3/4, xfs and btrfs. Elsewhere a target is sized without reserving, and its
// unwritten rest is counted as taken when other tasks check for room.
[[nodiscard]] bool ReservesBlocksCheaply(std::int64_t file_system_type);
// The same for the file system `fd` lies on; false when it cannot be read.
[[nodiscard]] bool ReservesBlocksCheaplyAt(int fd);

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

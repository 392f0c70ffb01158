// Preparing the target of an attempt: the file is created (never through a link), the space it
// still lacks is booked against what other tasks are reserving at the same moment, and the file is
// set to its full size with its blocks reserved where the file system can.
#pragma once

#include "engine/engine_state.h"

#include <cstdint>
#include <string>

namespace engine
{

// The message of a transfer refused for lack of space: the bytes still needed and those free.
[[nodiscard]] std::string NoSpaceMessage(std::uint64_t needed, std::uint64_t free);

// Releases the blocks of `fd` (the task's target) that hold no fetched byte: the unwritten rest of
// every segment of a plan that fits the file, or the whole file when there is no such plan. The
// length and the fetched bytes stay.
void GiveBackUnwritten(DownloadEngine::State& engine, DownloadTask& task, int fd);

// Creates or opens `path` and sizes it to `size` bytes. False with the task's error set when the
// file cannot be created or the folder lacks room.
[[nodiscard]] bool PrepareTarget(DownloadEngine::State& engine, DownloadTask& task, const std::string& path,
                                 std::uint64_t size);

} // namespace engine

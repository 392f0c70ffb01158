// Naming of target files. A name comes from the server's Content-Disposition header when it
// carries one, otherwise from the last part of the URL path. It is percent-decoded, made safe as
// one file-name component (no separators, no control characters, no "." or ".."), shortened to
// 180 UTF-16 units and then to 240 UTF-8 bytes so that " (999)" and ".bnw.tmp" still fit the
// 255-byte limit, and finally made unique in the download folder against files on disk and
// against the paths of every task in the table.
#pragma once

#include "engine/engine.h"

#include <functional>
#include <string>
#include <string_view>

namespace engine
{

struct DownloadTask;

inline constexpr std::size_t kMaxNameUnits = 180;
inline constexpr std::size_t kMaxNameBytes = 240;
inline constexpr std::size_t kMaxKeptExtensionUnits = 12;
inline constexpr int kMaxUniqueSuffix = 999;

// %XX becomes the byte XX; every other byte stays. The bytes are then read as UTF-8 (invalid
// sequences become U+FFFD) and the text ends at the first zero byte.
[[nodiscard]] std::string PercentDecode(std::string_view text);

// One safe file-name component; never empty.
[[nodiscard]] std::string SanitizeFileName(std::string_view text);

// The display name for a Content-Disposition value (may be empty) and a URL; never empty.
[[nodiscard]] std::string DeriveFileName(std::string_view content_disposition, std::string_view url);

// "download-YYYYMMDD-hhmmss" from the local time.
[[nodiscard]] std::string FallbackFileName();

// The first free path among folder/name, folder/base (1).ext … folder/base (999).ext, else
// folder/FallbackFileName() untested. `taken` says whether a candidate is in use.
[[nodiscard]] std::string PickUniquePath(std::string_view folder, std::string_view name,
                                         const std::function<bool(const std::string&)>& taken);

// Picks a path free on disk and among all tasks' paths (removed tasks included), stores it in the
// task and returns it. Holds the table lock from the first test to the store, so that two probes
// finishing together cannot take the same path.
std::string MakeUniquePath(DownloadEngine::State& state, DownloadTask& task, std::string_view name);

} // namespace engine

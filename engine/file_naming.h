// Naming of target files. A name comes from the server's Content-Disposition header when it
// carries one, otherwise from the last part of the URL path. It is percent-decoded, made safe as
// one file-name component (no separators, no control characters, no "." or ".."), shortened to
// 180 UTF-16 units (as the page's JavaScript counts them, so the table shows whole names) and then
// to 240 UTF-8 bytes so that " (999)" and ".bnw.tmp" still fit the file system's 255-byte limit. A name with the
// record's ending (".bnw", ".bnw.tmp") gets a "_" after it. It is finally made unique in the download folder against
// files on disk and against the paths of every task in the table, and created there at once.
#pragma once

#include "engine/engine.h"
#include "engine/internal.h"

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
// The same, with a name suggested by whoever added the task (a browser) coming before the URL's.
[[nodiscard]] std::string DeriveFileName(std::string_view content_disposition, std::string_view url,
                                         std::string_view suggested);

// "download-YYYYMMDD-hhmmss" from the local time.
[[nodiscard]] std::string FallbackFileName();

enum class Claim
{
    kClaimed, // the name is ours now
    kTaken,   // in use; try the next one
    kFailed,  // nothing can be created there (no folder, no permission)
};

// The first path `claim` takes among folder/name, folder/base (1).ext … folder/base (999).ext, then
// folder/FallbackFileName() and folder/FallbackFileName() (1) … (999). Empty when a claim fails or
// every name is taken: the task then has no target, and the transfer reports that it cannot create
// one.
[[nodiscard]] std::string PickUniquePath(std::string_view folder, std::string_view name,
                                         const std::function<Claim(const std::string&)>& claim);

// Picks a path and creates its file, empty and exclusively, so that no other task or process can
// hold the same name. A name is free only when nothing exists at it, at its record name
// (name.bnw) or at its record's temporary name (name.bnw.tmp), and no other task in the table
// (removed ones included) has it as its path. A download folder that is gone is created again
// first (see EnsureDownloadFolder). Stores the path in the task (empty when none could be created)
// and returns it; `error`, when given, receives the errno of the creation that failed (0 when a
// path was stored or every name was taken). Holds the table lock from the first test to the store.
std::string MakeUniquePath(DownloadEngine::State& state, DownloadTask& task, std::string_view name,
                           int* error = nullptr);

// Creates the download folder again (with its parents) when it is gone, so that tasks after a
// deleted or unmounted folder do not all fail; the first time it finds the folder gone after it
// was there, it says so once on standard error. False when the folder is missing and cannot be
// made; errno then holds why.
bool EnsureDownloadFolder(DownloadEngine::State& state);
// Whether `path` names a file directly in the download folder.
[[nodiscard]] bool InDownloadFolder(const DownloadEngine::State& state, const std::string& path);

} // namespace engine

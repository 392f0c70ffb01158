// Whole-file helpers over POSIX calls. Every descriptor is opened O_CLOEXEC.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform
{

inline constexpr std::size_t kMaxSmallFileBytes = 4194304;

// Writes `bytes` to `path` + ".tmp", flushes it to disk and renames it over `path`, so a reader
// (or a crash) sees the old content or the new one, never a mixture. The temporary file is deleted
// when writing it fails. False when the file is not in place with the new content.
// Writes every byte to `fd`, retrying short writes and EINTR; false on any other failure.
bool WriteAll(int fd, std::string_view bytes);

[[nodiscard]] bool WriteFileAtomic(const std::string& path, std::string_view bytes);

// The whole content of a regular file of 1 to kMaxSmallFileBytes bytes; empty on any failure.
[[nodiscard]] std::string ReadSmallFile(const std::string& path);

// Flushes the written data of an existing file to disk (fdatasync). False when the file cannot be
// opened or the flush fails.
bool FlushFileData(const std::string& path);

// unlink(); false when nothing was removed.
bool RemoveFile(const std::string& path);

// Something (file, folder, link) exists at `path`.
[[nodiscard]] bool PathExists(const std::string& path);
[[nodiscard]] bool IsDirectory(const std::string& path);
// A regular file (links followed).
[[nodiscard]] bool IsRegularFile(const std::string& path);

// Creates `path` and its missing parents (mode 0755 before umask); true when it is a folder afterwards.
bool CreateDirectories(const std::string& path);

// A folder this process may create files in.
[[nodiscard]] bool IsWritableDirectory(const std::string& path);

// Names of the entries of `folder` that are not folders (links followed), sorted bytewise; empty
// when the folder cannot be read.
[[nodiscard]] std::vector<std::string> ListFileNames(const std::string& folder);

} // namespace platform

// Whole-file helpers over POSIX calls. Every descriptor is opened O_CLOEXEC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform
{

inline constexpr std::size_t kMaxSmallFileBytes = 4194304;

// Writes every byte to `fd`, retrying short writes and EINTR; false on any other failure.
bool WriteFully(int fd, std::string_view bytes);

// Writes `bytes` to `path` + ".tmp", flushes it to disk and renames it over `path`, so a reader
// (or a crash) sees the old content or the new one, never a mixture. The temporary file is deleted
// when writing it fails. False when the file is not in place with the new content. Writers of one
// path take turns under a lock on the temporary file. `still_wanted`, when given, is asked once
// this writer holds that lock; false means a newer text has been written meanwhile, and nothing is
// written (the call still succeeds).
[[nodiscard]] bool WriteFileAtomic(const std::string& path, std::string_view bytes,
                                   const std::function<bool()>& still_wanted = nullptr);

// The same for a secret: the file (and its temporary twin) is readable by the owner alone (0600)
// from its first byte on. Writers of one path take turns as above.
[[nodiscard]] bool WritePrivateFileAtomic(const std::string& path, std::string_view bytes);

enum class LeftoverTemporary
{
    kRemove,
    kKeep,
};

// Removes `path` while holding the lock that WriteFileAtomic's writers of `path` take, after running
// `while_locked`: a writer already under way finishes first. The temporary twin is removed too,
// unless it was a leftover (no writer held it) and `leftover` says to keep it. True when nothing is
// left at `path` afterwards.
bool RemoveAtomicFile(const std::string& path, const std::function<void()>& while_locked,
                      LeftoverTemporary leftover = LeftoverTemporary::kRemove);

// The whole content of a regular file of 1 to kMaxSmallFileBytes bytes; empty on any failure.
[[nodiscard]] std::string ReadSmallFile(const std::string& path);

// Flushes the written data of an existing file to disk (fdatasync). False when the file cannot be
// opened or the flush fails.
bool FlushFileData(const std::string& path);

// Cuts an existing regular file to zero bytes and flushes that; false when it cannot (no file, or
// no write access to it). Links are not followed.
bool TruncateToEmpty(const std::string& path);

// Renames `from` to `to` unless something exists at `to`; false when nothing was renamed.
bool RenameNoReplace(const std::string& from, const std::string& to);

// unlink(); false when nothing was removed.
bool RemoveFile(const std::string& path);

// Something (file, folder, link) exists at `path`.
[[nodiscard]] bool PathExists(const std::string& path);
[[nodiscard]] bool IsDirectory(const std::string& path);
// A regular file itself, not a link to one.
[[nodiscard]] bool IsPlainFile(const std::string& path);
// A regular file (links followed).
[[nodiscard]] bool IsRegularFile(const std::string& path);
// The length of the regular file at `path` (links followed); empty when there is none.
[[nodiscard]] std::optional<std::uint64_t> FileLength(const std::string& path);

// Creates `path` and its missing parents (mode 0755 before umask); true when it is a folder afterwards.
bool CreateDirectories(const std::string& path);

// Creates the folder `path` (parents as CreateDirectories) for the user alone: mode 0700, narrowed
// when it exists wider. False when it cannot be made, is a link, or belongs to another user.
bool CreatePrivateDirectory(const std::string& path);

// A folder this process may create files in.
[[nodiscard]] bool IsWritableDirectory(const std::string& path);

// Names of the entries of `folder` that are not folders (links followed), sorted bytewise; empty
// when the folder cannot be read.
[[nodiscard]] std::vector<std::string> ListFileNames(const std::string& folder);

} // namespace platform

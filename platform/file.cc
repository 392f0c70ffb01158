#include "platform/file.h"

#include "platform/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform
{
bool WriteFully(int fd, std::string_view bytes)
{
    while (!bytes.empty())
    {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

namespace
{

// Opens `temp` and takes its exclusive lock. Records are written by the launcher and by workers at
// the same time, all through one temporary name: two writers truncating and writing one file would
// leave a mixture, so each holds this lock while it writes and renames. A writer that waited finds
// the name pointing elsewhere (renamed or replaced) and opens it anew.
UniqueFd LockTemporaryFile(const std::string& temp, bool* created = nullptr, mode_t mode = 0644)
{
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        UniqueFd candidate(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (created)
            *created = candidate.Valid();
        if (!candidate && errno == EEXIST)
            candidate.Reset(::open(temp.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC)); // never write through a link
        if (!candidate)
            return {};
        int rc = 0;
        do
            rc = ::flock(candidate.Get(), LOCK_EX);
        while (rc != 0 && errno == EINTR);
        if (rc != 0)
            return {};
        struct stat held
        {
        };
        struct stat named
        {
        };
        if (::fstat(candidate.Get(), &held) == 0 && ::stat(temp.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return candidate;
    }
    return {};
}

} // namespace

bool WriteFileAtomic(const std::string& path, std::string_view bytes, const std::function<bool()>& still_wanted)
{
    const std::string temp = path + ".tmp";
    UniqueFd fd = LockTemporaryFile(temp);
    if (!fd)
        return false;
    if (still_wanted && !still_wanted())
    {
        ::unlink(temp.c_str()); // made only to hold the lock
        return true;
    }
    // The data must be on disk before the rename makes it the file; otherwise a crash could leave
    // a renamed but empty file in place of a good one.
    bool ok = ::ftruncate(fd.Get(), 0) == 0 && WriteFully(fd.Get(), bytes) && ::fdatasync(fd.Get()) == 0;
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok)
        ::unlink(temp.c_str());
    // Closing releases the lock, only after the rename.
    ok = ::close(fd.Release()) == 0 && ok;
    return ok;
}

bool WritePrivateFileAtomic(const std::string& path, std::string_view bytes)
{
    const std::string temp = path + ".tmp";
    UniqueFd fd = LockTemporaryFile(temp, nullptr, 0600);
    if (!fd)
        return false;
    // A temporary file left by an earlier writer keeps its mode: narrow it before a byte is written.
    bool ok = ::fchmod(fd.Get(), 0600) == 0 && ::ftruncate(fd.Get(), 0) == 0 && WriteFully(fd.Get(), bytes) &&
              ::fdatasync(fd.Get()) == 0;
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok)
        ::unlink(temp.c_str());
    ok = ::close(fd.Release()) == 0 && ok;
    return ok;
}

bool CreatePrivateDirectory(const std::string& path)
{
    const std::size_t cut = path.find_last_of('/');
    if (cut != std::string::npos && cut > 0 && !CreateDirectories(path.substr(0, cut)))
        return false;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st
    {
    };
    // Never a link (it could lead the secrets elsewhere), and only a folder of our own.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    return (st.st_mode & 0777) == 0700 || ::chmod(path.c_str(), 0700) == 0;
}

bool RemoveAtomicFile(const std::string& path, const std::function<void()>& while_locked, LeftoverTemporary leftover)
{
    const std::string temp = path + ".tmp";
    bool created = false;
    // Without the lock (no folder, say) there is no writer to wait for either.
    UniqueFd fd = LockTemporaryFile(temp, &created);
    if (while_locked)
        while_locked();
    const bool gone = ::unlink(path.c_str()) == 0 || errno == ENOENT;
    if (fd && (created || leftover == LeftoverTemporary::kRemove))
        ::unlink(temp.c_str());
    return gone;
}

std::string ReadSmallFile(const std::string& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return {};
    struct stat st
    {
    };
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kMaxSmallFileBytes)
        return {};
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size())
    {
        const ssize_t n = ::read(fd.Get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

bool FlushFileData(const std::string& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return false;
    return ::fdatasync(fd.Get()) == 0;
}

bool TruncateToEmpty(const std::string& path)
{
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!fd)
        return false;
    struct stat st
    {
    };
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return ::ftruncate(fd.Get(), 0) == 0 && ::fdatasync(fd.Get()) == 0;
}

bool RenameNoReplace(const std::string& from, const std::string& to)
{
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool RemoveFile(const std::string& path)
{
    return ::unlink(path.c_str()) == 0;
}

bool PathExists(const std::string& path)
{
    struct stat st
    {
    };
    return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::uint64_t> FileLength(const std::string& path)
{
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool IsDirectory(const std::string& path)
{
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsPlainFile(const std::string& path)
{
    struct stat st
    {
    };
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsRegularFile(const std::string& path)
{
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool CreateDirectories(const std::string& path)
{
    if (path.empty())
        return false;
    if (IsDirectory(path))
        return true;
    // Parents first: walk every separator after the first character.
    for (std::size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
    {
        const std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    return IsDirectory(path);
}

bool IsWritableDirectory(const std::string& path)
{
    return IsDirectory(path) && ::access(path.c_str(), W_OK | X_OK) == 0;
}

std::vector<std::string> ListFileNames(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return names;
    const int dir_fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st
        {
        };
        if (::fstatat(dir_fd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode))
            continue;
        names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace platform

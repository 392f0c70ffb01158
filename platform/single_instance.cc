#include "platform/single_instance.h"

#include "platform/runtime_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform
{
namespace
{

pid_t ReadPid(int fd)
{
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
    if (n <= 0)
        return 0;
    char* end = nullptr;
    const long value = std::strtol(buffer, &end, 10);
    if (end == buffer || value <= 0)
        return 0;
    return static_cast<pid_t>(value);
}

} // namespace

SingleInstanceLock::Outcome SingleInstanceLock::TryAcquire(const std::string& base_name)
{
    if (fd_)
        return Outcome::kAcquired;
    holder_pid_ = 0;
    auto folder = PrivateRuntimeDir();
    if (!folder)
    {
        error_ = folder.error().message;
        return Outcome::kFailed;
    }
    return TryAcquireFile(folder.value() + "/Halvorstrom.Single." + base_name + ".lock");
}

SingleInstanceLock::Outcome SingleInstanceLock::TryAcquireFile(const std::string& path)
{
    if (fd_)
        return Outcome::kAcquired;
    holder_pid_ = 0;
    path_ = path;
    UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
    {
        error_ = common::Error::FromSyscall("open", errno).message + " (" + path_ + ")";
        return Outcome::kFailed;
    }
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
    {
        if (errno == EWOULDBLOCK)
        {
            holder_pid_ = ReadPid(fd.Get());
            return Outcome::kHeldByOther;
        }
        error_ = common::Error::FromSyscall("flock", errno).message + " (" + path_ + ")";
        return Outcome::kFailed;
    }
    const std::string pid_text = std::to_string(::getpid()) + "\n";
    // The pid is only a hint for messages; a failed write leaves the lock itself intact.
    if (::ftruncate(fd.Get(), 0) == 0)
        (void)!::pwrite(fd.Get(), pid_text.data(), pid_text.size(), 0);
    holder_pid_ = ::getpid();
    fd_ = std::move(fd);
    return Outcome::kAcquired;
}

} // namespace platform

/*
 * Takes a per-user exclusive lock with flock on a file and records who holds it. TryAcquire
 * resolves the private runtime folder, builds the lock file name from the base name and hands off
 * to TryAcquireFile. TryAcquireFile opens or creates the file and tries a non-blocking exclusive
 * flock. On success it overwrites the file with "<pid> <role>\n" and keeps the descriptor in fd_,
 * so the lock lasts until Release or destruction. On contention, ReadHolder parses the holder's
 * line into holder_pid_ and holder_role_. Either call made while the lock is already held returns
 * kAcquired and changes nothing.
 */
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

constexpr std::string_view kWindowRole = "window";
constexpr std::string_view kHeadlessRole = "headless";

// "<pid> <role>\n"; an older holder wrote the pid alone.
void ReadHolder(int fd, pid_t& pid, SingleInstanceLock::Role& role)
{
    // Both outputs are reset first, so every early return leaves 0 and kUnknown, as for an empty
    // file written by a holder that has locked but not yet written.
    pid = 0;
    role = SingleInstanceLock::Role::kUnknown;
    char buffer[64] = {};
    // One byte is held back so the zero-filled buffer stays terminated for strtol. Reading at
    // offset 0 ignores the descriptor's file position.
    const ssize_t n = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
    if (n <= 0)
        return;
    char* end = nullptr;
    const long value = std::strtol(buffer, &end, 10);
    // A missing or non-positive number means the holder is unknown, and the role is not parsed
    // either: "0 window" leaves pid 0 and kUnknown.
    if (end == buffer || value <= 0)
        return;
    pid = static_cast<pid_t>(value);
    std::string_view rest(end);
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    // starts_with accepts the trailing "\n": "1234 headless\n" gives pid 1234 and kHeadless. A
    // file holding the pid alone leaves rest as "\n" or empty, so the role stays kUnknown.
    if (rest.starts_with(kWindowRole))
        role = SingleInstanceLock::Role::kWindow;
    else if (rest.starts_with(kHeadlessRole))
        role = SingleInstanceLock::Role::kHeadless;
}

} // namespace

SingleInstanceLock::Outcome SingleInstanceLock::TryAcquire(const std::string& base_name, Role role)
{
    if (fd_)
        return Outcome::kAcquired;
    holder_pid_ = 0;
    holder_role_ = Role::kUnknown;
    auto folder = PrivateRuntimeDir();
    if (!folder)
    {
        error_ = folder.error().message;
        return Outcome::kFailed;
    }
    return TryAcquireFile(folder.value() + "/brennoway-single." + base_name + ".lock", role);
}

SingleInstanceLock::Outcome SingleInstanceLock::TryAcquireFile(const std::string& path, Role role)
{
    if (fd_)
        return Outcome::kAcquired;
    holder_pid_ = 0;
    holder_role_ = Role::kUnknown;
    path_ = path;
    // O_NOFOLLOW refuses a symbolic link planted at the path. O_CREAT with 0600 makes the file on
    // first use. O_RDWR is needed for the truncate and the write below.
    UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
    {
        error_ = common::Error::FromSyscall("open", errno).message + " (" + path_ + ")";
        return Outcome::kFailed;
    }
    // LOCK_NB turns contention into an immediate EWOULDBLOCK instead of a wait. Any other error is
    // reported as a failure.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
    {
        if (errno == EWOULDBLOCK)
        {
            // The holder's line is read through this process's own descriptor, since flock does
            // not stop reads.
            ReadHolder(fd.Get(), holder_pid_, holder_role_);
            return Outcome::kHeldByOther;
        }
        error_ = common::Error::FromSyscall("flock", errno).message + " (" + path_ + ")";
        return Outcome::kFailed;
    }
    // Any role other than kWindow is written as "headless", kUnknown included.
    const std::string pid_text =
        std::to_string(::getpid()) + " " + std::string(role == Role::kWindow ? kWindowRole : kHeadlessRole) + "\n";
    // The pid is only a hint for messages; a failed write leaves the lock itself intact.
    if (::ftruncate(fd.Get(), 0) == 0)
        (void)!::pwrite(fd.Get(), pid_text.data(), pid_text.size(), 0);
    holder_pid_ = ::getpid();
    holder_role_ = role;
    // The lock lives as long as this descriptor. On the failure paths above, fd closes when the
    // function returns, so nothing is kept.
    fd_ = std::move(fd);
    return Outcome::kAcquired;
}

} // namespace platform

// One engine per user: every engine process holds an exclusive flock on
// <private runtime folder>/brennoway-single.<base name>.lock for its whole life. The kernel drops
// the lock when the process dies, so no stale lock is ever left behind. The holder writes its pid
// and its role ("window" or "headless") into the file, so that a later launch can name it and knows
// whether a window will take its launch text.
#pragma once

#include "platform/unique_fd.h"

#include <string>

#include <sys/types.h>

namespace platform
{

class SingleInstanceLock
{
public:
    enum class Outcome
    {
        kAcquired,    // this process holds the lock now
        kHeldByOther, // another live process holds it; see HolderPid
        kFailed,      // the folder or the file could not be used; see Error
    };

    SingleInstanceLock() = default;
    SingleInstanceLock(SingleInstanceLock&&) = default;
    SingleInstanceLock& operator=(SingleInstanceLock&&) = default;

    enum class Role
    {
        kUnknown, // not written yet, or by an older version of the program
        kWindow,
        kHeadless,
    };

    // Tries once, without waiting.
    [[nodiscard]] Outcome TryAcquire(const std::string& base_name, Role role = Role::kHeadless);
    // The same lock on a file of the caller's choice (the download folder's lock, say).
    [[nodiscard]] Outcome TryAcquireFile(const std::string& path, Role role = Role::kHeadless);

    // Gives the lock up (the file stays).
    void Release() { fd_.Reset(); }

    // The holder's pid and role as it wrote them; 0 and kUnknown when not known (it may be between
    // locking and writing).
    [[nodiscard]] pid_t HolderPid() const { return holder_pid_; }
    [[nodiscard]] Role HolderRole() const { return holder_role_; }
    [[nodiscard]] const std::string& Path() const { return path_; }
    [[nodiscard]] const std::string& Error() const { return error_; }

private:
    UniqueFd fd_;
    std::string path_;
    std::string error_;
    pid_t holder_pid_ = 0;
    Role holder_role_ = Role::kUnknown;
};

} // namespace platform

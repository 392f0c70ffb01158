#include "platform/runtime_dir.h"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace platform
{
namespace
{

bool IsPrivateDirectory(const std::string& path)
{
    struct stat st
    {
    };
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

} // namespace

common::Result<std::string> PrivateRuntimeDir()
{
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/')
    {
        if (IsPrivateDirectory(xdg))
            return std::string(xdg);
    }

    const std::string uid = std::to_string(::getuid());
    const std::string run_user = "/run/user/" + uid;
    if (IsPrivateDirectory(run_user))
        return run_user;

    const std::string fallback = "/tmp/brennoway-" + uid;
    if (::mkdir(fallback.c_str(), 0700) == 0)
    {
        // The umask may have taken bits away; the folder is ours (/tmp is sticky), so set them.
        if (::chmod(fallback.c_str(), 0700) != 0)
            return common::Error::FromSyscall("chmod", errno);
    }
    else if (errno != EEXIST)
    {
        return common::Error::FromSyscall("mkdir", errno);
    }
    struct stat st
    {
    };
    if (::lstat(fallback.c_str(), &st) != 0)
        return common::Error::FromSyscall("lstat", errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0700)
        return common::Error{EPERM, fallback + " is not a private folder of this user"};
    return fallback;
}

} // namespace platform

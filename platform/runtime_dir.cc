#include "platform/runtime_dir.h"

#include "common/text.h"
#include "platform/local_socket.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <pwd.h>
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

bool Fits(const std::string& folder)
{
    return folder.size() + kRuntimeNameReserve <= kMaxLocalSocketPath;
}

std::string HomeFolder(const EnvLookup& env)
{
    if (const char* home = env("HOME"); home != nullptr && home[0] == '/')
        return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

// mkdir with mode 0700 that accepts an existing folder.
bool MakeFolder(const std::string& path)
{
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// <cache>/brennoway/run, made private; empty when it cannot be had or its path is too long.
std::string CacheRuntimeDir(const EnvLookup& env)
{
    std::string cache;
    if (const char* xdg = env("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
        cache = xdg;
    else if (const std::string home = HomeFolder(env); !home.empty())
        cache = common::JoinPath(home, ".cache");
    if (cache.empty())
        return {};
    const std::string program = common::JoinPath(cache, "brennoway");
    std::string run = common::JoinPath(program, "run");
    if (!Fits(run))
        return {};
    if (!MakeFolder(cache) || !MakeFolder(program) || !MakeFolder(run))
        return {};
    struct stat st
    {
    };
    if (::lstat(run.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return {};
    // Ours and real: an umask or an older copy may have left group or other bits, which we take away.
    if ((st.st_mode & 077) != 0 && ::chmod(run.c_str(), 0700) != 0)
        return {};
    return run;
}

} // namespace

common::Result<std::string> PrivateRuntimeDir(const EnvLookup& env, const RuntimePlaces& places)
{
    if (const char* xdg = env("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/')
    {
        if (IsPrivateDirectory(xdg))
            return std::string(xdg);
    }

    const std::string uid = std::to_string(::getuid());
    const std::string run_user = common::JoinPath(places.run_user_root, uid);
    if (IsPrivateDirectory(run_user))
        return run_user;

    if (std::string cache = CacheRuntimeDir(env); !cache.empty())
        return cache;

    const std::string fallback = common::JoinPath(places.tmp_root, "brennoway-" + uid);
    // Said with every refusal: the user can always choose a folder the others cannot reach.
    const std::string advice = "; set XDG_RUNTIME_DIR to a folder of yours with mode 0700 whose path is at most " +
                               std::to_string(kMaxLocalSocketPath - kRuntimeNameReserve) +
                               " bytes long (mkdir -m 0700 DIR; export XDG_RUNTIME_DIR=DIR)";
    if (::mkdir(fallback.c_str(), 0700) == 0)
    {
        // The umask may have taken bits away; the folder is ours (/tmp is sticky), so set them.
        if (::chmod(fallback.c_str(), 0700) != 0)
            return common::Error::FromSyscall("chmod", errno);
    }
    else if (errno != EEXIST)
    {
        const int err = errno;
        return common::Error{err, common::Error::FromSyscall("mkdir", err).message + " (" + fallback + ")" + advice};
    }
    struct stat st
    {
    };
    if (::lstat(fallback.c_str(), &st) != 0)
        return common::Error::FromSyscall("lstat", errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0700)
        return common::Error{
            EPERM, fallback + " is not a private folder of this user (another user may have created it)" + advice};
    return fallback;
}

common::Result<std::string> PrivateRuntimeDir()
{
    return PrivateRuntimeDir([](const char* name) { return static_cast<const char*>(std::getenv(name)); },
                             RuntimePlaces{});
}

} // namespace platform

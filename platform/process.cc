#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <exception>
#include <thread>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace platform
{
namespace
{

bool PrepareFileActions(SpawnFileActions& actions)
{
    if (!actions.Ok())
        return false;
    return posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(actions.Get(), 1, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(actions.Get(), 2, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_addclosefrom_np(actions.Get(), 3) == 0;
}

void ReapInBackground(pid_t pid)
{
    // A detached child of a long-lived process would stay a zombie until we wait for it. A SIGCHLD
    // handler would steal the statuses of children that other code waits for itself, and a double
    // fork cannot be done through posix_spawn; a short-lived thread that waits for this one pid
    // touches nothing else. Should the thread fail to start, one non-blocking try is all we can do.
    try
    {
        std::thread(
            [pid]() noexcept
            {
                int status = 0;
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
                {
                }
            })
            .detach();
    }
    catch (const std::exception&)
    {
        int status = 0;
        (void)waitpid(pid, &status, WNOHANG);
    }
}

} // namespace

bool PrepareChildAttributes(SpawnAttributes& attributes)
{
    if (!attributes.Ok())
        return false;
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&defaults, sig);
    short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    return posix_spawnattr_setflags(attributes.Get(), flags) == 0 &&
           posix_spawnattr_setsigmask(attributes.Get(), &empty_mask) == 0 &&
           posix_spawnattr_setsigdefault(attributes.Get(), &defaults) == 0;
}

pid_t SpawnDetached(const std::vector<std::string>& argv)
{
    if (argv.empty() || argv[0].empty())
        return -1;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    SpawnAttributes attributes;
    SpawnFileActions actions;
    if (!PrepareChildAttributes(attributes) || !PrepareFileActions(actions))
        return -1;

    pid_t pid = -1;
    // glibc's posix_spawnp reports a failed exec (program not found, not executable) as its result.
    const int err = posix_spawnp(&pid, args[0], actions.Get(), attributes.Get(), args.data(), environ);
    if (err != 0)
        return -1;
    ReapInBackground(pid);
    return pid;
}

bool OpenWithDesktop(const std::string& path)
{
    if (path.empty())
        return false;
    // A relative path that starts with "-" would be read as an option by the opener.
    const std::string target = path[0] == '/' ? path : "./" + path;
    if (SpawnDetached({"xdg-open", target}) > 0)
        return true;
    return SpawnDetached({"gio", "open", target}) > 0;
}

void IgnoreSigpipe()
{
    ::signal(SIGPIPE, SIG_IGN);
}

void LimitHeapArenas(int count)
{
    (void)::mallopt(M_ARENA_MAX, count);
}

} // namespace platform

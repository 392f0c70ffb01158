#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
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

// Lists the variables SetWindowOnlyVariable set, separated by ':'.
constexpr const char* kWindowOnlyList = "BRENNOWAY_WINDOW_ONLY";

std::vector<std::string> SplitNames(std::string_view list)
{
    std::vector<std::string> names;
    while (!list.empty())
    {
        const std::size_t end = std::min(list.find(':'), list.size());
        if (end > 0)
            names.emplace_back(list.substr(0, end));
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    return names;
}

} // namespace

void SetWindowOnlyVariable(const char* name, const char* value)
{
    if (std::getenv(name) != nullptr)
        return;
    ::setenv(name, value, 1);
    const char* list = std::getenv(kWindowOnlyList);
    std::string names = list != nullptr ? list : "";
    if (!names.empty())
        names += ':';
    names += name;
    ::setenv(kWindowOnlyList, names.c_str(), 1);
}

std::vector<std::string> WindowOnlyVariableNames()
{
    const char* list = std::getenv(kWindowOnlyList);
    if (list == nullptr)
        return {};
    std::vector<std::string> names = SplitNames(list);
    names.emplace_back(kWindowOnlyList);
    return names;
}

std::vector<std::string> ChildEnvironment()
{
    const std::vector<std::string> skipped = WindowOnlyVariableNames();
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    {
        const std::string_view text = *entry;
        const std::string_view name = text.substr(0, text.find('='));
        bool skip = false;
        for (const std::string& s : skipped)
            skip = skip || name == s;
        if (!skip)
            out.emplace_back(text);
    }
    return out;
}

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

    std::vector<std::string> environment = ChildEnvironment();
    std::vector<char*> env;
    env.reserve(environment.size() + 1);
    for (std::string& entry : environment)
        env.push_back(entry.data());
    env.push_back(nullptr);

    pid_t pid = -1;
    // glibc's posix_spawnp reports a failed exec (program not found, not executable) as its result.
    const int err = posix_spawnp(&pid, args[0], actions.Get(), attributes.Get(), args.data(), env.data());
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

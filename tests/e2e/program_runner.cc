/*
 * Spawns the built program with a filtered environment, collects its output, exit code and
 * duration, and stops engine processes that outlive a test. Run and Start both build argv and envp
 * through Environment and Pointers, and the string vectors stay in scope until posix_spawn
 * returns. The constructor makes the test a child subreaper, so engines a client detaches are
 * re-parented here and WaitExit can reap them. The destructor sends SIGTERM to each tracked pid,
 * then SIGKILL if it has not ended. Member pulls a flat value out of a JSON response with a regex.
 */
#include "tests/e2e/program_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace e2e
{
namespace
{

using Clock = std::chrono::steady_clock;

// Each prefix ends in '=', so only the exact name matches: "HTTP_PROXY=x" is dropped, while
// "HTTP_PROXY_X=y" is kept.
bool Dropped(const std::string& entry)
{
    static const char* const kDropped[] = {
        "DISPLAY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=", "BRENNOWAY_DOWNLOAD_DIR=", "http_proxy=", "https_proxy=",
        "all_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY=", "no_proxy=", "NO_PROXY=",
        // Never the developer's desktop, another engine's socket or another idle period.
        "DBUS_SESSION_BUS_ADDRESS=", "BRENNOWAY_SOCKET=", "BRENNOWAY_IDLE_EXIT_MS=", "BRENNOWAY_NOTIFY=",
        // Never the developer's settings, history or logins.
        "XDG_CONFIG_HOME=", "XDG_STATE_HOME="};
    for (const char* prefix : kDropped)
    {
        if (entry.rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

// Returns a pointer into each string plus a trailing nullptr, as posix_spawn expects. The pointers
// are valid only while `strings` is alive and unchanged.
std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

ProgramRunner::ProgramRunner()
{
    // Orphans of our children (the detached engine) become our children, so they can be waited for.
    EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

ProgramRunner::~ProgramRunner()
{
    for (const pid_t pid : tracked_)
    {
        // Signal 0 only checks that the pid can still be signalled, and one that fails is skipped.
        // An unreaped zombie still passes, and WaitExit then reaps it.
        if (::kill(pid, 0) != 0)
            continue;
        ::kill(pid, SIGTERM);
        // SIGTERM gets ten seconds; after that SIGKILL and a blocking waitpid make sure the
        // process is reaped.
        if (WaitExit(pid, std::chrono::seconds(10)) == -1)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

std::string ProgramRunner::SocketPath() const
{
    // For uid 1000 this gives "<runtime>/Brennoway.Api.v1.1000", inside this runner's private
    // runtime folder.
    return runtime_.Path() + "/Brennoway.Api.v1." + std::to_string(::getuid());
}

std::vector<std::string> ProgramRunner::Environment() const
{
    std::vector<std::string> env;
    // A variable the test sets itself replaces the inherited one.
    const auto overridden = [this](std::string_view entry)
    {
        // The name keeps its '=', so "FOO=1" gives "FOO=" and an extra "FOOBAR=2" does not replace
        // it. An entry without '=' gives npos + 1 = 0, an empty name that any extra entry matches.
        const std::string_view name = entry.substr(0, entry.find('=') + 1);
        return std::any_of(extra_environment_.begin(), extra_environment_.end(),
                           [name](const std::string& extra) { return extra.starts_with(name); });
    };
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        if (!Dropped(*entry) && !overridden(*entry))
            env.emplace_back(*entry);
    }
    env.push_back("XDG_RUNTIME_DIR=" + runtime_.Path());
    env.push_back("BRENNOWAY_DOWNLOAD_DIR=" + DownloadDir());
    // A test that names its own folders keeps them.
    for (const std::string& entry : {"XDG_CONFIG_HOME=" + ConfigHome(), "XDG_STATE_HOME=" + StateHome()})
    {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(extra_environment_.begin(), extra_environment_.end(),
                         [&name](const std::string& extra) { return extra.rfind(name, 0) == 0; }))
            env.push_back(entry);
    }
    // Extra entries go last, after every forced or inherited value.
    env.insert(env.end(), extra_environment_.begin(), extra_environment_.end());
    return env;
}

Outcome ProgramRunner::Run(const std::vector<std::string>& args, std::chrono::milliseconds budget,
                           const std::string& program)
{
    Outcome outcome;
    const auto start = Clock::now();
    const auto deadline = start + budget;
    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC keeps the pipe ends out of the child; only the dup2 copies on fds 1 and 2 reach
    // it.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    {
        ADD_FAILURE() << "pipe2 failed";
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input reads /dev/null, so the program never waits on the test's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<std::string> argv_strings = {program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = Environment();
    auto argv = Pointers(argv_strings);
    auto envp = Pointers(env_strings);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent's write ends are already closed here. Otherwise read would never return 0,
    // because the parent would still hold a writer.
    if (spawned != 0)
    {
        ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return outcome;
    }

    // Both outputs to their end: this is what `out=$(brennoway ...)` waits for.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open_count = 2;
    // The loop ends when both pipes reach end of file or when the deadline passes, whichever comes
    // first.
    while (open_count > 0 && Clock::now() < deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The timeout never drops below 1 ms, so 0.4 ms left does not become a busy poll of 0. A
        // timeout or EINTR returns 0 or -1, and the loop re-checks the deadline.
        if (::poll(fds, 2, static_cast<int>(std::max<long long>(1, left.count()))) <= 0)
            continue;
        for (int i = 0; i < 2; ++i)
        {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0)
            {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            }
            else if (n == 0 || errno != EINTR)
            {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    // Pipes still open when the deadline passed are closed here.
    for (const pollfd& p : fds)
    {
        if (p.fd >= 0)
            ::close(p.fd);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The wait gets what is left of the same budget, at least 1 ms. On -1 the child is killed and
    // reaped, and exit_code stays -1.
    outcome.exit_code = WaitExit(pid, std::max(left, std::chrono::milliseconds(1)));
    if (outcome.exit_code == -1)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return outcome;
}

pid_t ProgramRunner::Start(const std::vector<std::string>& args)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // All three standard descriptors go to /dev/null: input read-only, output and errors
    // write-only.
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    std::vector<std::string> argv_strings = {kProgram};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = Environment();
    auto argv = Pointers(argv_strings);
    auto envp = Pointers(env_strings);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, kProgram.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // A failed spawn returns -1 and is never tracked.
    if (spawned != 0)
        return -1;
    Track(pid);
    return pid;
}

int ProgramRunner::WaitExit(pid_t pid, std::chrono::milliseconds budget)
{
    const auto deadline = Clock::now() + budget;
    for (;;)
    {
        int status = 0;
        // WNOHANG polling every 5 ms lets the budget bound the wait.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
        {
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            // A death by signal maps as shells do: SIGTERM (15) gives 143.
            return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        }
        // A waitpid error, such as a pid that is not a child or was already reaped, returns -1 at
        // once.
        if (done < 0 || Clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string Member(const std::string& json, const std::string& key)
{
    // The key goes into the pattern unescaped. The first match anywhere wins, nested or not.
    // Example: "\"stateName\":\"paused\"" yields "paused" from group 2, and "\"pid\":1234" yields
    // "1234" from group 1. A bare token takes only digits, '-' and lowercase letters, so "1.5"
    // yields "1".
    const std::regex pattern("\"" + key + "\":(\"((?:[^\"\\\\]|\\\\.)*)\"|[-0-9a-z]+)");
    std::smatch match;
    if (!std::regex_search(json, match, pattern))
        return {};
    return match[2].matched ? match[2].str() : match[1].str();
}

} // namespace e2e

/*
 * Helpers for tests that start real server processes. FreeLoopbackPort lets the kernel choose a
 * port by binding to port 0, and Accepts probes a port with a connect. SpawnLogged starts a
 * program with posix_spawn and sends its output to a log. WaitListening polls until all the
 * child's ports accept or the child exits, and calls StopChild when time runs out. Pids are passed
 * by reference so that every path that stops or reaps a child sets the caller's pid to -1.
 */
#include "tests/support/child_process.h"

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so the child inherits the test process's environment, including the locale
// variables set by ChineseTexts.
extern char** environ;

namespace test_support
{
namespace
{

constexpr auto kStartBudget = std::chrono::seconds(10);
constexpr auto kStopBudget = std::chrono::seconds(5);

sockaddr_in Loopback(std::uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

} // namespace

std::uint16_t FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    // Port 0 asks the kernel for any free port and getsockname reads back the one chosen; the
    // socket is closed before returning, so the port is only free at that moment.
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

bool Accepts(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_in addr = Loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

pid_t SpawnLogged(const std::vector<std::string>& argv, const std::string& log)
{
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, fd 0 reads /dev/null, fd 1 appends to the log and fd 2 is duplicated from fd
    // 1, in that order, so stdout and stderr share one file.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so argv[0] must be a full path; it returns an error number
    // instead of setting errno.
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void StopChild(pid_t& pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopBudget;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs; polling every 5 ms up to 5 s is
    // followed by SIGKILL and a blocking reap. A -1 return also ends the loop.
    while (::waitpid(pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid = -1;
}

std::string WaitListening(pid_t& pid, const std::vector<std::uint16_t>& ports, const std::string& what)
{
    const auto deadline = std::chrono::steady_clock::now() + kStartBudget;
    while (std::chrono::steady_clock::now() < deadline)
    {
        int status = 0;
        // A child that already exited is reaped here, so pid is set to -1 and it is not stopped
        // again.
        if (::waitpid(pid, &status, WNOHANG) == pid)
        {
            pid = -1;
            return what + " exited at start";
        }
        bool all = true;
        // Every port must accept within the same pass.
        for (const std::uint16_t port : ports)
            all = all && Accepts(port);
        if (all)
            return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    StopChild(pid);
    return what + " did not accept connections within 10 s";
}

} // namespace test_support

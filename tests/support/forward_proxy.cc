#include "tests/support/forward_proxy.h"

#include "tests/support/sandbox.h"

#include <chrono>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_support
{
namespace
{

constexpr auto kStartBudget = std::chrono::seconds(10);
constexpr auto kStopBudget = std::chrono::seconds(5);
constexpr int kLaunchAttempts = 3;

std::uint16_t FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace

ForwardProxy::ForwardProxy() : sandbox_(std::make_unique<Sandbox>(true))
{
    if (::access(kTinyproxyPath, X_OK) != 0)
    {
        error_ = std::string(kTinyproxyPath) + " is missing: install the package tinyproxy (scripts/deps test)";
        return;
    }
    // tinyproxy started as root serves as nobody, which must still write its log.
    const std::string log = sandbox_->WriteFile("tinyproxy.log", "");
    ::chmod(log.c_str(), 0666);
    for (int attempt = 0; attempt < kLaunchAttempts && pid_ <= 0; ++attempt)
    {
        port_ = FreeLoopbackPort();
        const std::string user = ::geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "";
        (void)sandbox_->WriteFile("tinyproxy.conf", user + "Port " + std::to_string(port_) +
                                                        "\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\n"
                                                        "Allow 127.0.0.1\nLogFile \"" +
                                                        log + "\"\nLogLevel Connect\n");
        (void)Launch();
    }
}

ForwardProxy::~ForwardProxy()
{
    Stop();
}

std::string ForwardProxy::Url() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string ForwardProxy::Log() const
{
    return Sandbox::ReadFile(sandbox_->Join("tinyproxy.log"));
}

int ForwardProxy::CountLogged(std::string_view request_start) const
{
    const std::string log = Log();
    const std::string needle = "): " + std::string(request_start);
    int count = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size()))
        ++count;
    return count;
}

bool ForwardProxy::Launch()
{
    const std::string conf = sandbox_->Join("tinyproxy.conf");
    const std::string out = sandbox_->Join("tinyproxy.out");
    std::vector<std::string> argv = {kTinyproxyPath, "-d", "-c", conf};
    std::vector<char*> args;
    for (std::string& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, kTinyproxyPath, &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
    {
        error_ = "cannot start tinyproxy";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartBudget;
    while (std::chrono::steady_clock::now() < deadline)
    {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
        {
            error_ = "tinyproxy exited at start: " + Sandbox::ReadFile(out) + Log();
            return false;
        }
        if (Accepts(port_))
        {
            pid_ = pid;
            error_.clear();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = pid;
    Stop();
    error_ = "tinyproxy did not accept connections within 10 s: " + Log();
    return false;
}

void ForwardProxy::Stop()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopBudget;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
}

} // namespace test_support

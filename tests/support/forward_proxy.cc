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

// Starts `argv` with stdout and stderr appended to `log`; the child's pid, or -1.
pid_t Spawn(std::vector<std::string> argv, const std::string& log)
{
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (std::string& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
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

// Waits until `pid` accepts on `port`: "" then, else why not (the child is stopped).
std::string WaitListening(pid_t& pid, std::uint16_t port, const std::string& what)
{
    const auto deadline = std::chrono::steady_clock::now() + kStartBudget;
    while (std::chrono::steady_clock::now() < deadline)
    {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
        {
            pid = -1;
            return what + " exited at start";
        }
        if (Accepts(port))
            return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    StopChild(pid);
    return what + " did not accept connections within 10 s";
}

} // namespace

ForwardProxy::ForwardProxy(const ForwardProxyOptions& options) : sandbox_(std::make_unique<Sandbox>(true))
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
    if (pid_ > 0 && !options.tls_cert.empty() && !LaunchTlsFront(options))
        StopChild(pid_);
}

ForwardProxy::~ForwardProxy()
{
    StopChild(front_pid_);
    StopChild(pid_);
}

std::string ForwardProxy::Url() const
{
    return front_port_ != 0 ? "https://127.0.0.1:" + std::to_string(front_port_)
                            : "http://127.0.0.1:" + std::to_string(port_);
}

bool ForwardProxy::LaunchTlsFront(const ForwardProxyOptions& options)
{
    if (::access(kSocatPath, X_OK) != 0)
    {
        error_ = std::string(kSocatPath) + " is missing: install the package socat (scripts/deps test)";
        return false;
    }
    for (int attempt = 0; attempt < kLaunchAttempts; ++attempt)
    {
        front_port_ = FreeLoopbackPort();
        std::string listen = "OPENSSL-LISTEN:";
        listen += std::to_string(front_port_);
        listen += ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=";
        listen += options.tls_cert;
        listen += ",key=";
        listen += options.tls_key;
        front_pid_ = Spawn({kSocatPath, listen, "TCP:127.0.0.1:" + std::to_string(port_)}, sandbox_->Join("socat.out"));
        if (front_pid_ < 0)
        {
            error_ = "cannot start socat";
            break;
        }
        error_ = WaitListening(front_pid_, front_port_, "socat");
        if (error_.empty())
            return true;
        error_ += ": " + Sandbox::ReadFile(sandbox_->Join("socat.out"));
    }
    front_port_ = 0;
    return false;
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
    const std::string out = sandbox_->Join("tinyproxy.out");
    pid_ = Spawn({kTinyproxyPath, "-d", "-c", sandbox_->Join("tinyproxy.conf")}, out);
    if (pid_ < 0)
    {
        error_ = "cannot start tinyproxy";
        return false;
    }
    error_ = WaitListening(pid_, port_, "tinyproxy");
    if (!error_.empty())
        error_ += ": " + Sandbox::ReadFile(out) + Log();
    return error_.empty();
}

} // namespace test_support

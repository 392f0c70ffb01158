/*
 * Starts a tinyproxy forward proxy on a free loopback port inside a sandbox directory, optionally
 * fronted by socat terminating TLS, and reports failure in error_ instead of throwing. The
 * constructor writes the config and calls Launch up to three times, each time with a new port.
 * When a certificate is given, LaunchTlsFront starts socat and has it forward to that port. Url
 * prefers the TLS front once it is up. Log and CountLogged read tinyproxy's log so tests can count
 * the requests it saw. The destructor stops the front before the proxy.
 */
#include "tests/support/forward_proxy.h"

#include "tests/support/child_process.h"
#include "tests/support/sandbox.h"

#include <chrono>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support
{
namespace
{

constexpr int kLaunchAttempts = 3;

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
    // Each attempt takes a new port, since the last one may have been taken between
    // FreeLoopbackPort and tinyproxy's bind; the loop ends once a launch leaves pid_ positive.
    for (int attempt = 0; attempt < kLaunchAttempts && pid_ <= 0; ++attempt)
    {
        port_ = FreeLoopbackPort();
        // Only when running as root are the User and Group lines written, so the proxy gives up
        // root.
        const std::string user = ::geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "";
        std::string conf = user;
        conf += "Port ";
        conf += std::to_string(port_);
        // Listen and Allow keep the proxy on loopback only, and LogLevel Connect logs the requests
        // that CountLogged looks for.
        conf += "\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\nAllow 127.0.0.1\nLogFile \"";
        conf += log;
        conf += "\"\nLogLevel Connect\n";
        (void)sandbox_->WriteFile("tinyproxy.conf", conf);
        (void)Launch();
    }
    // If the TLS front cannot start, the proxy is stopped as well; error_ keeps the front's
    // reason.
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
    // front_port_ is nonzero only while the TLS front listens, because LaunchTlsFront resets it to
    // 0 on failure.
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
        // fork handles each connection in its own socat child and verify=0 skips client
        // certificates; each connection is forwarded in plain TCP to tinyproxy's port.
        listen += ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=";
        listen += options.tls_cert;
        listen += ",key=";
        listen += options.tls_key;
        front_pid_ =
            SpawnLogged({kSocatPath, listen, "TCP:127.0.0.1:" + std::to_string(port_)}, sandbox_->Join("socat.out"));
        if (front_pid_ < 0)
        {
            error_ = "cannot start socat";
            // A failure to spawn is not retried, unlike a front that starts but does not listen.
            break;
        }
        error_ = WaitListening(front_pid_, {front_port_}, "socat");
        if (error_.empty())
            return true;
        // WaitListening has already stopped or reaped socat, so only its output is added to the
        // reason before the next attempt.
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
    // A match needs "): " directly before the request start, and the search resumes after each
    // match so overlaps are not counted: a log with that needle twice gives 2.
    const std::string needle = "): " + std::string(request_start);
    int count = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size()))
        ++count;
    return count;
}

bool ForwardProxy::Launch()
{
    const std::string out = sandbox_->Join("tinyproxy.out");
    // -d keeps tinyproxy in the foreground, so pid_ is the serving process itself and StopChild
    // reaches it.
    pid_ = SpawnLogged({kTinyproxyPath, "-d", "-c", sandbox_->Join("tinyproxy.conf")}, out);
    if (pid_ < 0)
    {
        error_ = "cannot start tinyproxy";
        return false;
    }
    error_ = WaitListening(pid_, {port_}, "tinyproxy");
    if (!error_.empty())
        error_ += ": " + Sandbox::ReadFile(out) + Log();
    return error_.empty();
}

} // namespace test_support

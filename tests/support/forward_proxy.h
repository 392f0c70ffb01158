// A real forward proxy for tests: tinyproxy in the foreground on a free loopback port, with its own
// configuration and log in a private folder. Plain http requests reach it as "GET http://..." and
// https as a CONNECT tunnel; its log names every request, so a test can tell that traffic really
// went through it. Given a certificate, the proxy itself is reached over TLS (socat in front of
// tinyproxy), as an https:// proxy. The destructor stops and reaps what it started.
//
//     test_support::ForwardProxy proxy;
//     ASSERT_TRUE(proxy.Ok()) << proxy.Error();   // fails, never skips, when tinyproxy is missing
//     ... http_proxy=proxy.Url() ...
//     proxy.CountLogged("CONNECT 127.0.0.1:443")
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace test_support
{

class Sandbox;

struct ForwardProxyOptions
{
    // PEM certificate and key: when both are set, Url() is https:// and the TLS front uses them.
    std::string tls_cert;
    std::string tls_key;
};

class ForwardProxy
{
public:
    static constexpr const char* kTinyproxyPath = "/usr/bin/tinyproxy";
    static constexpr const char* kSocatPath = "/usr/bin/socat";

    explicit ForwardProxy(const ForwardProxyOptions& options = {});
    ~ForwardProxy();
    ForwardProxy(const ForwardProxy&) = delete;
    ForwardProxy& operator=(const ForwardProxy&) = delete;

    // False when tinyproxy (or socat, for TLS) is missing or did not come up; Error() says why.
    [[nodiscard]] bool Ok() const { return pid_ > 0; }
    [[nodiscard]] const std::string& Error() const { return error_; }

    // "http://127.0.0.1:<port>" (or https:// with a TLS front), as http_proxy and https_proxy take it.
    [[nodiscard]] std::string Url() const;
    // How many requests the proxy logged whose request line starts with `request_start`, e.g.
    // "GET http://127.0.0.1:8080/a.bin" or "CONNECT 127.0.0.1:8443".
    [[nodiscard]] int CountLogged(std::string_view request_start) const;
    [[nodiscard]] std::string Log() const;

private:
    bool Launch();
    bool LaunchTlsFront(const ForwardProxyOptions& options);

    std::unique_ptr<Sandbox> sandbox_;
    std::string error_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    pid_t front_pid_ = -1; // socat, with a TLS front
    std::uint16_t front_port_ = 0;
};

} // namespace test_support

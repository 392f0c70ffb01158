// A real nginx for tests: serves a folder of real files (with byte ranges) over HTTP and over TLS on
// free loopback ports, plus "/slow/" (the same files, each connection limited to a set rate), and on
// both ports "/to-http/<path>" and "/to-https/<path>", which answer 302 to <path> on the plain or the TLS port.
// The TLS certificate (for 127.0.0.1 and localhost) is signed by a CA made for this server alone;
// point BRENNOWAY_CA_BUNDLE at CaFile() to trust it.
//
// Everything lives in a world-readable temporary folder, since nginx started as root serves files
// from unprivileged worker processes. nginx runs in the foreground as our child and is stopped and
// reaped by the destructor.
//
//     test_support::NginxServer nginx;
//     ASSERT_TRUE(nginx.Ok()) << nginx.Error();       // fails, never skips, when nginx is missing
//     nginx.WriteFile("a.bin", bytes);
//     ... nginx.HttpsUrl("/a.bin") with BRENNOWAY_CA_BUNDLE=nginx.CaFile() ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace test_support
{

class Sandbox;

struct NginxOptions
{
    // limit_rate of the "/slow/" location, bytes per second per connection.
    std::uint64_t slow_rate_bytes_per_second = 64 * 1024;
};

class NginxServer
{
public:
    static constexpr const char* kNginxPath = "/usr/sbin/nginx";

    explicit NginxServer(NginxOptions options = {});
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // False when nginx or openssl is missing or nginx did not come up; Error() says why.
    [[nodiscard]] bool Ok() const { return pid_ > 0; }
    [[nodiscard]] const std::string& Error() const { return error_; }

    // Writes a file into the served folder (subfolders created) and returns its path.
    std::string WriteFile(std::string_view name, std::string_view content) const;
    [[nodiscard]] std::string ServedFolder() const;

    [[nodiscard]] std::uint16_t HttpPort() const { return http_port_; }
    [[nodiscard]] std::uint16_t HttpsPort() const { return https_port_; }
    // "http://127.0.0.1:<port>" + path; "/slow" + path for the rate-limited copy.
    [[nodiscard]] std::string HttpUrl(std::string_view path) const;
    [[nodiscard]] std::string SlowUrl(std::string_view path) const;
    // "https://127.0.0.1:<port>" + path; the certificate also names "localhost".
    [[nodiscard]] std::string HttpsUrl(std::string_view path) const;
    // PEM file of the CA that signed the server certificate.
    [[nodiscard]] std::string CaFile() const;
    // The server certificate (for 127.0.0.1 and localhost) and its key, PEM, for other servers of a test.
    [[nodiscard]] std::string CertFile() const;
    [[nodiscard]] std::string KeyFile() const;
    // nginx's own error log (for failure messages).
    [[nodiscard]] std::string ErrorLog() const;

private:
    bool MakeCertificates();
    bool WriteConfig(const NginxOptions& options);
    bool Launch();
    void Stop();

    std::unique_ptr<Sandbox> sandbox_;
    std::string error_;
    pid_t pid_ = -1;
    std::uint16_t http_port_ = 0;
    std::uint16_t https_port_ = 0;
};

} // namespace test_support

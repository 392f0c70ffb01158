/*
 * Starts a private nginx for tests. The constructor checks the binary, creates the served and temp
 * folders and makes a throwaway CA and server certificate with openssl. It then tries up to three
 * times to pick two free loopback ports, write a config that names them and launch nginx. Each
 * failing step leaves its reason in error_, and pid_ is set only when WaitListening reports no
 * error for both ports, which is what Ok() reads. Logs, pid file and temp paths all live inside
 * the sandbox folder, and the URL helpers only format the chosen ports.
 */
#include "tests/support/nginx_server.h"

#include "tests/support/child_process.h"
#include "tests/support/sandbox.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// Ports are picked before nginx binds them, so another process can take one in between; each retry
// picks a fresh pair and rewrites the config to match.
constexpr int kLaunchAttempts = 3;

// Runs a program to its end (bounded); true when it exited with 0.
bool Run(const std::vector<std::string>& argv, const std::string& log)
{
    const pid_t pid = SpawnLogged(argv, log);
    if (pid < 0)
        return false;
    // Polls with WNOHANG every 5 ms rather than blocking, so the 30-second bound can be kept; on
    // timeout the child is killed and then reaped, so no zombie is left behind.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    for (;;)
    {
        // waitpid returns 0 while the child still runs; a negative value ends the wait as a
        // failure.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // A child ended by a signal is not WIFEXITED, so it also counts as a failure.
        if (done == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0)
            return false;
        if (std::chrono::steady_clock::now() > deadline)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Keeps only the last 2000 bytes so error messages stay short: a 5000-byte log gives its bytes
// 3000 to 4999. The cut counts bytes, so it may split a multibyte character, and an unreadable
// file gives empty text.
std::string Tail(const std::string& path)
{
    std::string text = Sandbox::ReadFile(path);
    if (text.size() > 2000)
        text = text.substr(text.size() - 2000);
    return text;
}

} // namespace

// The sandbox is world-readable because nginx workers read the served files and certificates
// without the privileges of the test process.
NginxServer::NginxServer(NginxOptions options) : sandbox_(std::make_unique<Sandbox>(/*world_readable=*/true))
{
    // On every early return pid_ stays -1, so Ok() is false and error_ holds the reason.
    if (::access(kNginxPath, X_OK) != 0)
    {
        error_ = std::string(kNginxPath) + " is missing: install the Debian package nginx-light (scripts/deps test)";
        return;
    }
    // tmp holds the body, proxy and other temp paths that WriteConfig points nginx at; www is
    // opened to 0755 so workers can list it whatever the umask.
    std::filesystem::create_directories(ServedFolder());
    std::filesystem::create_directories(sandbox_->Join("tmp"));
    ::chmod(ServedFolder().c_str(), 0755);
    if (!MakeCertificates())
        return;
    // The loop stops as soon as Launch sets pid_. A pair of zero or equal ports skips that attempt
    // without writing or launching anything.
    for (int attempt = 0; attempt < kLaunchAttempts && pid_ <= 0; ++attempt)
    {
        http_port_ = FreeLoopbackPort();
        https_port_ = FreeLoopbackPort();
        if (http_port_ == 0 || https_port_ == 0 || http_port_ == https_port_)
            continue;
        // The config is rewritten on every attempt because it embeds both ports, including in the
        // redirect targets.
        if (!WriteConfig(options))
            return;
        Launch();
    }
}

NginxServer::~NginxServer()
{
    Stop();
}

std::string NginxServer::ServedFolder() const
{
    return sandbox_->Join("www");
}
std::string NginxServer::CaFile() const
{
    return sandbox_->Join("ca.pem");
}

std::string NginxServer::CertFile() const
{
    return sandbox_->Join("server.pem");
}

std::string NginxServer::KeyFile() const
{
    return sandbox_->Join("server.key");
}
std::string NginxServer::ErrorLog() const
{
    return sandbox_->Join("error.log");
}

// Sandbox::WriteFile creates any subfolders, which get the process umask, so they are opened
// below.
std::string NginxServer::WriteFile(std::string_view name, std::string_view content) const
{
    std::string path = sandbox_->WriteFile("www/" + std::string(name), content);
    // Workers read as an unprivileged user, whatever the umask of the test.
    for (std::filesystem::path folder = std::filesystem::path(path).parent_path();
         folder.string().size() > ServedFolder().size(); folder = folder.parent_path())
        ::chmod(folder.c_str(), 0755);
    ::chmod(path.c_str(), 0644);
    return path;
}

std::string NginxServer::HttpUrl(std::string_view path) const
{
    return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path);
}

// "/slow" selects the alias location in WriteConfig, which serves the same www folder under
// limit_rate.
std::string NginxServer::SlowUrl(std::string_view path) const
{
    return "http://127.0.0.1:" + std::to_string(http_port_) + "/slow" + std::string(path);
}

std::string NginxServer::HttpsUrl(std::string_view path) const
{
    return "https://127.0.0.1:" + std::to_string(https_port_) + std::string(path);
}

bool NginxServer::MakeCertificates()
{
    const std::string log = sandbox_->Join("openssl.log");
    const std::string openssl = "/usr/bin/openssl";
    const std::string ca_key = sandbox_->Join("ca.key");
    const std::string server_key = sandbox_->Join("server.key");
    const std::string csr = sandbox_->Join("server.csr");
    const std::string ext = sandbox_->WriteFile("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                                              "basicConstraints=critical,CA:FALSE\n"
                                                              "keyUsage=critical,digitalSignature\n"
                                                              "extendedKeyUsage=serverAuth\n");
    if (::access(openssl.c_str(), X_OK) != 0)
    {
        error_ = openssl + " is missing: install the Debian package openssl (scripts/deps test)";
        return false;
    }
    const bool ok = Run({openssl,
                         "req",
                         "-x509",
                         "-new",
                         "-newkey",
                         "ec",
                         "-pkeyopt",
                         "ec_paramgen_curve:prime256v1",
                         "-nodes",
                         "-keyout",
                         ca_key,
                         "-out",
                         CaFile(),
                         "-days",
                         "2",
                         "-subj",
                         "/CN=Brennoway Test CA",
                         "-addext",
                         "basicConstraints=critical,CA:TRUE",
                         "-addext",
                         "keyUsage=critical,keyCertSign,cRLSign"},
                        log) &&
                    Run({openssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-keyout", server_key, "-out", csr, "-subj", "/CN=localhost"},
                        log) &&
                    Run({openssl, "x509", "-req", "-in", csr, "-CA", CaFile(), "-CAkey", ca_key, "-set_serial", "2",
                         "-out", sandbox_->Join("server.pem"), "-days", "2", "-extfile", ext},
                        log);
    if (!ok)
        error_ = "openssl could not make the test certificates: " + Tail(log);
    ::chmod(CaFile().c_str(), 0644);
    return ok;
}

// daemon off keeps nginx in the foreground, so the spawned pid is the master and can be stopped
// and reaped. Every file nginx writes (pid, logs, temp folders) has an absolute path inside the
// sandbox.
bool NginxServer::WriteConfig(const NginxOptions& options)
{
    const std::string dir = sandbox_->Path();
    const std::string www = ServedFolder();
    const std::string rate = std::to_string(options.slow_rate_bytes_per_second);
    const std::string locations =
        "        location /slow/ { alias " + www + "/; limit_rate " + rate + "; }\n" +
        "        location ~ ^/to-http(/.*)$ { return 302 http://127.0.0.1:" + std::to_string(http_port_) + "$1; }\n" +
        "        location ~ ^/to-https(/.*)$ { return 302 https://127.0.0.1:" + std::to_string(https_port_) + "$1; }\n";
    std::string conf = "daemon off;\n"
                       "master_process on;\n"
                       "worker_processes 1;\n"
                       "pid " +
                       dir + "/nginx.pid;\n" + "error_log " + dir +
                       "/error.log warn;\n"
                       "events { worker_connections 256; }\n"
                       "http {\n"
                       "    access_log " +
                       dir +
                       "/access.log;\n"
                       "    default_type application/octet-stream;\n"
                       "    sendfile on;\n"
                       "    client_body_temp_path " +
                       dir + "/tmp/body;\n    proxy_temp_path " + dir + "/tmp/proxy;\n    fastcgi_temp_path " + dir +
                       "/tmp/fastcgi;\n    uwsgi_temp_path " + dir + "/tmp/uwsgi;\n    scgi_temp_path " + dir +
                       "/tmp/scgi;\n"
                       "    server {\n"
                       "        listen 127.0.0.1:" +
                       std::to_string(http_port_) +
                       ";\n"
                       "        root " +
                       www + ";\n" + locations +
                       "    }\n"
                       "    server {\n"
                       "        listen 127.0.0.1:" +
                       std::to_string(https_port_) +
                       " ssl;\n"
                       "        ssl_certificate " +
                       dir + "/server.pem;\n        ssl_certificate_key " + dir + "/server.key;\n        root " + www +
                       ";\n" + locations +
                       "    }\n"
                       "}\n";
    sandbox_->WriteFile("nginx.conf", conf);
    return true;
}

bool NginxServer::Launch()
{
    const std::string dir = sandbox_->Path();
    // -p sets the prefix folder and -e sends startup errors to the sandbox log too. The process's
    // own output goes to nginx.out, which is added to any failure message.
    pid_t pid = SpawnLogged({kNginxPath, "-p", dir + "/", "-c", dir + "/nginx.conf", "-e", ErrorLog()},
                            sandbox_->Join("nginx.out"));
    if (pid < 0)
    {
        error_ = "cannot start nginx";
        return false;
    }
    // An empty string from WaitListening means both ports came up; otherwise pid_ stays unset and
    // the constructor loop may try new ports.
    error_ = WaitListening(pid, {http_port_, https_port_}, "nginx");
    if (!error_.empty())
    {
        error_ += ": " + Tail(ErrorLog()) + Tail(sandbox_->Join("nginx.out"));
        return false;
    }
    pid_ = pid;
    return true;
}

void NginxServer::Stop()
{
    // SIGTERM is nginx's fast shutdown: the master ends its workers, then itself.
    StopChild(pid_);
}

} // namespace test_support

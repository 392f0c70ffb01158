// Downloads through a real forward proxy named by the environment, as users behind one have them:
// plain http goes through the proxy request by request, https through a CONNECT tunnel in which the
// origin's certificate is still checked. An https:// proxy is checked against the same CA bundle. Every range of a
// multi-connection download must travel through the proxy, and the file must arrive byte-exact.
#include "tests/e2e/program_runner.h"
#include "tests/fault_server/fault_server.h"
#include "tests/support/forward_proxy.h"
#include "tests/support/nginx_server.h"
#include "tests/support/sha256.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace
{

using e2e::Member;

constexpr std::size_t kLength = 5 * 1024 * 1024 + 77; // four planned ranges

std::string RandomBytes(std::size_t length)
{
    std::mt19937_64 random(20261217);
    std::string bytes(length, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random() & 0xFF);
    return bytes;
}

struct ProxyCase
{
    const char* name;
    bool secure;
    bool trust_origin_ca; // the one CA signs the origin's and the proxy's certificates
    bool expect_done;
    bool proxy_over_tls = false; // an https:// proxy
};

void PrintTo(const ProxyCase& c, std::ostream* os)
{
    *os << c.name;
}

class ThroughProxy : public ::testing::TestWithParam<ProxyCase>
{
};

TEST_P(ThroughProxy, EveryRangeTravelsThroughTheProxy)
{
    const ProxyCase& c = GetParam();
    test_support::NginxServer origin;
    ASSERT_TRUE(origin.Ok()) << origin.Error();
    test_support::ForwardProxyOptions options;
    if (c.proxy_over_tls)
        options = {.tls_cert = origin.CertFile(), .tls_key = origin.KeyFile()};
    test_support::ForwardProxy proxy(options);
    ASSERT_TRUE(proxy.Ok()) << proxy.Error();
    const std::string bytes = RandomBytes(kLength);
    (void)origin.WriteFile("through proxy.bin", bytes);

    e2e::ProgramRunner runner;
    runner.AddEnvironment("http_proxy=" + proxy.Url());
    runner.AddEnvironment("https_proxy=" + proxy.Url());
    if (c.trust_origin_ca)
        runner.AddEnvironment("BRENNOWAY_CA_BUNDLE=" + origin.CaFile());
    const std::string url = c.secure ? origin.HttpsUrl("/through%20proxy.bin") : origin.HttpUrl("/through%20proxy.bin");

    const e2e::Outcome add = runner.Run({"--api", "add", "--url", url, "--wait"}, std::chrono::seconds(60));
    const e2e::Outcome status = runner.Run({"--api", "status"});
    const pid_t engine = static_cast<pid_t>(std::stol("0" + Member(status.out, "pid")));
    ASSERT_GT(engine, 0) << status.out << status.err;
    runner.Track(engine);
    const e2e::Outcome get = runner.Run({"--api", "get", "--id", "1"});

    // Each request the engine made (the probe and one per range) is a request line of the proxy.
    const std::string origin_port = std::to_string(c.secure ? origin.HttpsPort() : origin.HttpPort());
    const int carried = c.secure ? proxy.CountLogged("CONNECT 127.0.0.1:" + origin_port)
                                 : proxy.CountLogged("GET http://127.0.0.1:" + origin_port + "/through%20proxy.bin");
    if (c.expect_done)
    {
        EXPECT_EQ(add.exit_code, 0) << add.out << add.err;
        EXPECT_EQ(Member(get.out, "stateName"), "done") << get.out;
        // Four ranges, or more when a slow one was split for an idle connection on a busy machine.
        EXPECT_GE(std::stoi("0" + Member(get.out, "segments")), 4) << get.out;
        const std::string path = Member(get.out, "path");
        EXPECT_EQ(path, runner.DownloadDir() + "/through proxy.bin");
        EXPECT_EQ(test_support::FileSha256Hex(path), test_support::Sha256Hex(bytes));
        EXPECT_GE(carried, 5) << proxy.Log();
    }
    else
    {
        // The tunnel does not weaken the certificate check: an origin signed by an unknown CA is refused.
        EXPECT_EQ(add.exit_code, 4) << add.out << add.err;
        EXPECT_EQ(Member(get.out, "stateName"), "error") << get.out;
        EXPECT_NE(Member(get.out, "errorDetail").find("证书"), std::string::npos) << get.out;
        EXPECT_GE(carried, 1) << proxy.Log();
    }
    const e2e::Outcome quit = runner.Run({"--api", "quit"});
    EXPECT_EQ(Member(quit.out, "ok"), "true");
    EXPECT_EQ(runner.WaitExit(engine), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThroughProxy,
                         ::testing::Values(ProxyCase{"PlainHttp", false, true, true},
                                           ProxyCase{"HttpsTunnel", true, true, true},
                                           ProxyCase{"HttpsTunnelUntrustedOrigin", true, false, false},
                                           ProxyCase{"PlainHttpThroughAnHttpsProxy", false, true, true, true},
                                           ProxyCase{"HttpsTunnelThroughAnHttpsProxy", true, true, true, true}),
                         [](const ::testing::TestParamInfo<ProxyCase>& param) { return param.param.name; });

} // namespace

namespace
{

// A host name in any script leaves the program in its ASCII form, in the C locale too: through a
// proxy (whose log shows the request line) and without one (names under .localhost are the
// loopback, so the fault server sees the Host line).
TEST(InternationalNames, ReachTheServerInAsciiForm)
{
    test_support::ForwardProxy proxy;
    ASSERT_TRUE(proxy.Ok()) << proxy.Error();
    test_support::FaultServer server;
    const std::string port = std::to_string(server.Port());
    server.SetRoute("/file.bin", test_support::Route().WithEntity(test_support::Entity().Length(5000).Seed(3)));

    const std::string bucher = "b\xC3\xBC" // ü
                               "cher";
    const std::string example = "\xE4\xBE\x8B\xE5\xAD\x90"; // 例子

    e2e::ProgramRunner runner;
    runner.AddEnvironment("LC_ALL=C");
    runner.AddEnvironment("no_proxy=127.0.0.1,localhost");
    runner.AddEnvironment("http_proxy=" + proxy.Url());
    const e2e::Outcome add =
        runner.Run({"--api", "add", "--url", "http://" + example + "." + bucher + ".example/a.bin"});
    ASSERT_EQ(add.exit_code, 0) << add.out << add.err;
    const e2e::Outcome status = runner.Run({"--api", "status"});
    const pid_t engine = static_cast<pid_t>(std::stol("0" + Member(status.out, "pid")));
    ASSERT_GT(engine, 0) << status.out << status.err;
    runner.Track(engine);
    // The proxy cannot resolve the name; what counts is the request line it was sent.
    EXPECT_TRUE(test_support::WaitFor(
        [&] { return proxy.CountLogged("GET http://xn--fsqu00a.xn--bcher-kva.example/a.bin") >= 1; },
        std::chrono::seconds(20)))
        << proxy.Log();

    const e2e::Outcome direct =
        runner.Run({"--api", "add", "--url", "http://" + bucher + ".localhost:" + port + "/file.bin", "--wait"},
                   std::chrono::seconds(30));
    EXPECT_EQ(direct.exit_code, 0) << direct.out << direct.err << runner.Run({"--api", "list"}).out;
    const auto requests = server.Requests("/file.bin");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().Header("Host"), "xn--bcher-kva.localhost:" + port);

    const e2e::Outcome quit = runner.Run({"--api", "quit"});
    EXPECT_EQ(Member(quit.out, "ok"), "true");
    EXPECT_EQ(runner.WaitExit(engine), 0);
}

} // namespace

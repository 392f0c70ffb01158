// Logins: credentials from the link and from a netrc file against a server that demands Basic and one
// that demands Digest (the fault server checks the Digest answer in full), the at-once failure of a
// login that is missing or refused, the secret kept out of the download folder, the listings and
// another host, and the records of older versions that still carry it in their link.
#include "engine/engine_state.h"
#include "engine/records.h"
#include "tests/engine/engine_fixture.h"
#include "tests/fault_server/fault_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace engine
{
namespace
{

using namespace std::chrono_literals;
using test_support::AuthScheme;
using test_support::Entity;
using test_support::FaultServer;
using test_support::Route;
using test_support::WaitFor;

constexpr std::string_view kUser = "anna";
constexpr std::string_view kPassword = "s3cr3t:P@ss w/ö";                    // as the store must keep it
constexpr std::string_view kPasswordInLink = "s3cr3t%3AP%40ss%20w%2F%C3%B6"; // as a link carries it
constexpr std::uint64_t kLength = 6u << 20;                                  // four ranges

// Every file under `folder` (recursively) whose bytes contain `needle`.
std::vector<std::string> FilesContaining(const std::string& folder, std::string_view needle)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    {
        if (!entry.is_regular_file())
            continue;
        const std::string bytes = test_support::Sandbox::ReadFile(entry.path().string());
        if (bytes.find(needle) != std::string::npos)
            found.push_back(entry.path().string());
    }
    return found;
}

class LoginTest : public ::testing::Test
{
protected:
    void SetUp() override { Start(); }

    void Start()
    {
        EngineOptions options;
        options.login_folder = state_.Join("brennoway/logins");
        options.netrc_file = state_.Join("netrc");
        engine_ = EngineFactory::Create(downloads_.Path(), options);
        ASSERT_TRUE(engine_);
    }

    TaskSnapshot Get(std::int32_t id)
    {
        TaskSnapshot snapshot;
        (void)engine_->GetTask(id, snapshot);
        return snapshot;
    }

    [[nodiscard]] bool WaitEnded(std::int32_t id)
    {
        return WaitFor(
            [&]
            {
                const TaskState s = Get(id).state;
                return s == TaskState::kDone || s == TaskState::kError;
            },
            60s);
    }

    std::string LinkWithLogin(const std::string& path) const
    {
        return "http://" + std::string(kUser) + ":" + std::string(kPasswordInLink) +
               "@127.0.0.1:" + std::to_string(server_.Port()) + path;
    }

    test_support::Sandbox downloads_;
    test_support::Sandbox state_; // stands in for the user's private state folder and home
    FaultServer server_;
    std::unique_ptr<DownloadEngine> engine_;
};

TEST_F(LoginTest, BasicAndDigestFromTheLinkAndFromNetrc)
{
    state_.WriteFile("netrc",
                     "machine 127.0.0.1 login " + std::string(kUser) + " password " + std::string("netrc-pass") + "\n");
    const struct
    {
        const char* name;
        AuthScheme scheme;
        bool from_netrc;
        const char* authorization; // how the answered requests authenticate
    } cases[] = {
        {"basic-link", AuthScheme::kBasic, false, "Basic "},
        {"digest-link", AuthScheme::kDigest, false, "Digest "},
        {"basic-netrc", AuthScheme::kBasic, true, "Basic "},
        {"digest-netrc", AuthScheme::kDigest, true, "Digest "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/") + c.name + ".bin";
        const std::string password = c.from_netrc ? "netrc-pass" : std::string(kPassword);
        server_.SetRoute(path, Route()
                                   .WithEntity(Entity().Length(kLength).Etag("\"v1\""))
                                   .RequireLogin(c.scheme, std::string(kUser), password));
        const std::string link = c.from_netrc ? server_.Url(path) : LinkWithLogin(path);
        const std::int32_t id = engine_->AddTask(link);
        ASSERT_NE(id, 0);
        ASSERT_TRUE(WaitEnded(id));
        const TaskSnapshot task = Get(id);
        ASSERT_EQ(task.state, TaskState::kDone) << task.error << " " << task.errorDetail;
        EXPECT_EQ(task.hasCredentials, !c.from_netrc);
        EXPECT_EQ(test_support::Sandbox::ReadFile(task.path), test_support::PatternBytes(1, 0, kLength));

        const auto requests = server_.Requests(path);
        ASSERT_FALSE(requests.empty());
        // Nothing goes out before the server asks; every answered request then proves the login.
        EXPECT_FALSE(requests.front().HasHeader("Authorization"));
        int authenticated = 0;
        for (const auto& r : requests)
        {
            if (r.HasHeader("Authorization"))
            {
                EXPECT_TRUE(r.Header("Authorization").starts_with(c.authorization)) << r.Header("Authorization");
                ++authenticated;
            }
        }
        EXPECT_GE(authenticated, 2); // the probe and at least one range
    }
}

TEST_F(LoginTest, MissingOrRefusedLoginFailsAtOnce)
{
    const struct
    {
        const char* name;
        bool with_login;
        AuthScheme scheme;
    } cases[] = {
        {"none-basic", false, AuthScheme::kBasic},
        {"wrong-basic", true, AuthScheme::kBasic},
        {"wrong-digest", true, AuthScheme::kDigest},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/") + c.name;
        server_.SetRoute(path, Route().WithEntity(Entity().Length(1000)).RequireLogin(c.scheme, "anna", "other"));
        const std::int32_t id = engine_->AddTask(c.with_login ? LinkWithLogin(path) : server_.Url(path));
        ASSERT_TRUE(WaitEnded(id));
        const TaskSnapshot task = Get(id);
        EXPECT_EQ(task.state, TaskState::kError);
        EXPECT_EQ(task.error, "需要身份验证（HTTP 401）");
        // One exchange (the challenge, and the refused answer to it): never retried.
        EXPECT_LE(server_.RequestCount(path), 2u);
    }
}

TEST_F(LoginTest, PasswordNeverInTheDownloadFolderOrTheListingsAndGoneWithTheTask)
{
    const std::string path = "/secret.bin";
    // Dripped, so the download is still running while the folder and the listings are looked at.
    server_.SetRoute(path, Route()
                               .WithEntity(Entity().Length(kLength).Etag("\"s\""))
                               .Then(test_support::Response().Drip(256 << 10))
                               .RequireLogin(AuthScheme::kBasic, std::string(kUser), std::string(kPassword)));
    const std::int32_t id = engine_->AddTask(LinkWithLogin(path));
    ASSERT_NE(id, 0);
    ASSERT_TRUE(WaitFor([&] { return Get(id).done > 0; }, 30s));
    engine_->PauseTask(id);
    const TaskSnapshot task = Get(id);
    ASSERT_TRUE(std::filesystem::exists(task.path + ".bnw"));

    EXPECT_TRUE(task.hasCredentials);
    EXPECT_EQ(task.url, server_.Url(path));
    for (const std::string_view secret : {kPassword, kPasswordInLink})
    {
        EXPECT_EQ(FilesContaining(downloads_.Path(), secret), std::vector<std::string>{});
        for (const TaskSnapshot& t : engine_->Snapshot())
            EXPECT_EQ(t.url.find(secret), std::string::npos);
    }

    // The store: one file for the task, the user's alone, in folders that are the user's alone.
    const std::string logins = state_.Join("brennoway/logins");
    const auto stored = FilesContaining(logins, "anna");
    ASSERT_EQ(stored.size(), 1u);
    struct stat st
    {
    };
    ASSERT_EQ(::stat(stored[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(logins.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(state_.Join("brennoway").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A restart finds the login again; removing the task takes it away.
    engine_.reset();
    Start();
    const std::vector<TaskSnapshot> restored = engine_->Snapshot();
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_TRUE(restored[0].hasCredentials);
    engine_->RemoveTask(restored[0].id);
    EXPECT_TRUE(WaitFor([&] { return FilesContaining(logins, "anna").empty(); }, 10s));
}

TEST_F(LoginTest, RecordOfAnOlderVersionRestoresAndLosesItsPassword)
{
    const std::string path = "/old.bin";
    server_.SetRoute(path, Route()
                               .WithEntity(Entity().Length(1u << 20).Etag("\"o\""))
                               .RequireLogin(AuthScheme::kDigest, std::string(kUser), std::string(kPassword)));
    // As an older version wrote it: the link as added, login included, and half of the file.
    const std::string target = downloads_.WriteFile("old.bin", test_support::PatternBytes(1, 0, 1u << 19));
    downloads_.WriteFile("old.bin.bnw", "BRENNOWAY/1\nurl=" + LinkWithLogin(path) +
                                            "\netag=\"o\"\nlastModified=\nsize=1048576\nrange=1\nsegments=1\n"
                                            "seg.0=0-1048575,524288\ndone=524288\n");
    engine_.reset();
    Start();
    const std::vector<TaskSnapshot> restored = engine_->Snapshot();
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_TRUE(restored[0].hasCredentials);
    EXPECT_EQ(restored[0].url, server_.Url(path));
    EXPECT_EQ(FilesContaining(downloads_.Path(), kPasswordInLink), std::vector<std::string>{});
    const std::optional<ParsedRecord> record = ParseRecord(test_support::Sandbox::ReadFile(target + ".bnw"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->url, server_.Url(path));
    EXPECT_EQ(record->segment[0].done, 1u << 19);

    engine_->ResumeTask(restored[0].id);
    ASSERT_TRUE(WaitEnded(restored[0].id));
    EXPECT_EQ(Get(restored[0].id).state, TaskState::kDone) << Get(restored[0].id).error;
    EXPECT_EQ(test_support::Sandbox::ReadFile(target), test_support::PatternBytes(1, 0, 1u << 20));
}

TEST_F(LoginTest, NoLoginForAnotherHostARedirectLeadsTo)
{
    // Another port is another origin: the login named for the first must not reach it.
    FaultServer other;
    other.SetRoute("/file", Route().WithEntity(Entity().Length(1000)).RequireLogin(AuthScheme::kBasic, "anna", "x"));
    server_.SetRoute("/go", Route().Then(test_support::Response().Status(302).Location(other.Url("/file"))));
    const std::int32_t id = engine_->AddTask(LinkWithLogin("/go"));
    ASSERT_TRUE(WaitEnded(id));
    EXPECT_EQ(Get(id).error, "需要身份验证（HTTP 401）");
    ASSERT_FALSE(other.Requests("/file").empty());
    for (const auto& r : other.Requests("/file"))
        EXPECT_FALSE(r.HasHeader("Authorization"));
}

TEST(SplitCredentialsTest, Table)
{
    const struct
    {
        const char* link;
        const char* bare;
        const char* user; // null: no login
        const char* password;
    } cases[] = {
        {"http://h/p", "http://h/p", nullptr, nullptr},
        {"https://u:p@h:8443/a?b#c", "https://h:8443/a?b#c", "u", "p"},
        {"http://u@h/", "http://h/", "u", ""},
        {"http://u%40x:a%3Ab%2F@h/p@q", "http://h/p@q", "u@x", "a:b/"}, // an "@" after the path is the path's
        {"http://:p@h/", "http://h/", nullptr, nullptr},                // no user: nothing to offer
        {"http://a@b@h/", "http://h/", "a@b", ""},                      // the last "@" ends the login
    };
    for (const auto& c : cases)
    {
        std::optional<Credentials> login;
        EXPECT_EQ(SplitCredentials(c.link, login), c.bare) << c.link;
        ASSERT_EQ(login.has_value(), c.user != nullptr) << c.link;
        if (login)
        {
            EXPECT_EQ(login->user, c.user);
            EXPECT_EQ(login->password, c.password);
        }
    }
}

} // namespace
} // namespace engine

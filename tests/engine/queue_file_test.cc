// Tasks that never reached their first probe have no resume record: the queue file keeps them
// across a stop, and their login and request headers stay out of the download folder.
#include "engine/engine_state.h"
#include "engine/queue_file.h"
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
using test_support::Sandbox;
using test_support::WaitFor;

// Distinctive values, so that a byte search of the download folder finds any file that kept the
// password the login route needs or the cookie value.
constexpr std::string_view kPassword = "queue-pass-7Xq";
constexpr std::string_view kCookieValue = "cookie-value-Zr81";

// Files under `folder` (recursively) whose bytes hold `needle`.
std::vector<std::string> FilesContaining(const std::string& folder, std::string_view needle)
{
    std::vector<std::string> found;
    // The check returns early because recursive_directory_iterator throws on a folder that does
    // not exist; a missing folder yields an empty list instead.
    if (!std::filesystem::exists(folder))
        return found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    {
        // Each regular file is read whole and searched for the exact bytes of `needle`, so a file
        // at any depth that holds the value is reported by its path.
        if (entry.is_regular_file() && Sandbox::ReadFile(entry.path().string()).find(needle) != std::string::npos)
            found.push_back(entry.path().string());
    }
    return found;
}

// Counts only regular files directly in `folder`, not those in subfolders, and gives zero when the
// folder is missing.
std::size_t FileCount(const std::string& folder)
{
    std::size_t count = 0;
    if (std::filesystem::exists(folder))
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            count += entry.is_regular_file() ? 1 : 0;
    return count;
}

TEST(QueueLineTest, Table)
{
    // A link with a percent escape, a sha-256 digest of 64 hex digits and a non-ASCII name with a
    // space must come back equal after FormatQueueLine and ParseQueueLine.
    const QueueEntry good{true, "https://example.org/a%20b.iso", "sha-256=" + std::string(64, 'a'), "名 字.iso", true};
    const std::optional<QueueEntry> back = ParseQueueLine(FormatQueueLine(good));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, good);

    QueueEntry with_login = good;
    with_login.link = "https://u:p@example.org/x";
    // FormatQueueLine must drop the user and password part of the link, so "u:p" may not appear in
    // the written line.
    EXPECT_EQ(FormatQueueLine(with_login).find("u:p"), std::string::npos) << "a login never reaches the file";

    struct Case
    {
        std::string line;
        bool taken;
    };
    // Each accepted line has five tab-separated fields: a state letter ('q' or 'p' pass, 'x' does
    // not), a percent-encoded http(s) link, a digest, a name and a last flag of 0 or 1. `taken`
    // says whether ParseQueueLine must yield a value.
    const Case cases[] = {
        {"q\thttps%3A%2F%2Fh%2Fa\t\t\t0", true},
        {"p\thttp%3A%2F%2Fh%2Fa\t\tn\t1", true},
        {"x\thttps%3A%2F%2Fh%2Fa\t\t\t0", false},             // not a state
        {"q\thttps%3A%2F%2Fh%2Fa\t\t\t2", false},             // not a flag
        {"q\thttps%3A%2F%2Fh%2Fa\t\t\t0\textra", false},      // a field too many
        {"q\thttps%3A%2F%2Fh%2Fa\t\t0", false},               // a field short
        {"q\tftp%3A%2F%2Fh%2Fa\t\t\t0", false},               // not http(s)
        {"q\thttps%3A%2F%2Fu%3Ap%40h%2Fa\t\t\t0", false},     // a login in the link
        {"q\thttps%3A%2F%2Fh%2Fa%0A\t\t\t0", false},          // a control character
        {"q\thttps%3A%2F%2Fh%2Fa\tsha-256%3Dzz\t\t0", false}, // not a digest
        {"q\thttps%3A%2F%2Fh%2Fa\t\t%FF%FE\t0", false},       // ill-formed UTF-8
        {"q\thttps%3A%2F%2Fh%2F" + std::string(20000, 'a') + "\t\t\t0", false},
        {"", false},
    };
    // The message is cut to 80 characters because one case holds a link of 20000 characters.
    for (const Case& c : cases)
        EXPECT_EQ(ParseQueueLine(c.line).has_value(), c.taken) << c.line.substr(0, 80);
}

// Each test gets a fresh download sandbox, a separate state sandbox holding the login folder, and
// its own fault server. Secrets can therefore be sought in the download folder alone.
class QueueFileTest : public ::testing::Test
{
protected:
    // With `launcher` false, added tasks stay as added. A null engine is only recorded here, so
    // callers still ASSERT on it.
    std::unique_ptr<DownloadEngine> Start(bool launcher)
    {
        EngineOptions options;
        options.start_launcher = launcher;
        options.login_folder = logins_;
        auto engine = EngineFactory::Create(downloads_.Path(), options);
        EXPECT_TRUE(engine);
        return engine;
    }

    std::string QueuePath() const { return downloads_.Join(std::string(kQueueFileName)); }

    Sandbox downloads_;
    Sandbox state_;
    // This works only because `state_` is declared before `logins_` and so is already built when
    // Join runs.
    const std::string logins_ = state_.Join("logins");
    FaultServer server_;
};

TEST_F(QueueFileTest, TasksThatNeverStartedComeBackAfterAStopWithTheirLoginAndHeaders)
{
    // Each route serves 300000 bytes of the pattern picked by its seed. Later checks compare
    // against PatternBytes with the same seed.
    constexpr std::uint64_t kLength = 300000;
    server_.SetRoute("/plain.bin", Route().WithEntity(Entity().Length(kLength).Seed(1)));
    server_.SetRoute("/login.bin", Route()
                                       .WithEntity(Entity().Length(kLength).Seed(2))
                                       .RequireLogin(AuthScheme::kBasic, "anna", std::string(kPassword)));
    server_.SetRoute("/cookie.bin", Route().WithEntity(Entity().Length(kLength).Seed(3)));
    server_.SetRoute("/later.bin", Route().WithEntity(Entity().Length(kLength).Seed(4)));
    // `host` is needed to put the user and password inside the link itself, which server_.Url does
    // not do.
    const std::string host = "127.0.0.1:" + std::to_string(server_.Port());

    {
        // No launcher: every task stays as added, as when the engine stops before their turn.
        auto engine = Start(false);
        ASSERT_TRUE(engine);
        std::string why;
        // AddTask gives a positive id on success; otherwise `why` holds the reason.
        ASSERT_GT(engine->AddTask(server_.Url("/plain.bin"), AddOptions{}, why), 0) << why;
        ASSERT_GT(
            engine->AddTask("http://anna:" + std::string(kPassword) + "@" + host + "/login.bin", AddOptions{}, why), 0)
            << why;
        AddOptions cookie;
        // A cookie-file line of tab-separated domain, subdomain flag, path, secure flag, expiry,
        // name and value. The server must later see it as "sid=<value>".
        cookie.cookies = "127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\t" + std::string(kCookieValue);
        cookie.referer = "http://" + host + "/page.html";
        cookie.fileName = "suggested.bin";
        ASSERT_GT(engine->AddTask(server_.Url("/cookie.bin"), cookie, why), 0) << why;
        const std::int32_t later = engine->AddTask(server_.Url("/later.bin"), AddOptions{}, why);
        ASSERT_GT(later, 0) << why;
        // The task is paused before it ever runs, so the restore must bring it back paused.
        engine->PauseTask(later);
    } // stopped

    struct stat st
    {
    };
    ASSERT_EQ(::stat(QueuePath().c_str(), &st), 0) << "the stop wrote the queue file";
    // Only the owner may read or write the queue file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Neither the password nor the cookie value may appear in any file under the download folder,
    // the queue file included.
    EXPECT_EQ(FilesContaining(downloads_.Path(), kPassword), std::vector<std::string>{});
    EXPECT_EQ(FilesContaining(downloads_.Path(), kCookieValue), std::vector<std::string>{});

    // The restart has the launcher on, so the restored tasks run.
    auto engine = Start(true);
    ASSERT_TRUE(engine);
    const std::vector<TaskSnapshot> listed = engine->Snapshot();
    ASSERT_EQ(listed.size(), 4u);
    const char* const order[] = {"/plain.bin", "/login.bin", "/cookie.bin", "/later.bin"};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(listed[i].url, server_.Url(order[i])) << "in the order they were added, without the login";
    // The listed link carries no login, yet the task still reports credentials.
    EXPECT_TRUE(listed[1].hasCredentials);

    // Only the first three tasks are awaited, for up to 60 s; the fourth stays paused.
    ASSERT_TRUE(WaitFor(
        [&]
        {
            const auto now = engine->Snapshot();
            return now.size() == 4 && now[0].state == TaskState::kDone && now[1].state == TaskState::kDone &&
                   now[2].state == TaskState::kDone;
        },
        60s));
    EXPECT_EQ(engine->Snapshot()[3].state, TaskState::kPaused) << "a task paused before its turn stays paused";
    // /login.bin requires Basic login, so its full content shows the login was sent after the
    // restore. "suggested.bin" shows the file name option survived too.
    EXPECT_EQ(Sandbox::ReadFile(downloads_.Join("login.bin")), test_support::PatternBytes(2, 0, kLength));
    EXPECT_EQ(Sandbox::ReadFile(downloads_.Join("suggested.bin")), test_support::PatternBytes(3, 0, kLength));
    bool cookie_sent = false;
    bool referer_sent = false;
    // Every recorded request to /cookie.bin is scanned, and one carrying each header is enough.
    for (const auto& request : server_.Requests("/cookie.bin"))
    {
        cookie_sent = cookie_sent || request.Header("Cookie") == "sid=" + std::string(kCookieValue);
        referer_sent = referer_sent || request.Header("Referer") == "http://" + host + "/page.html";
    }
    EXPECT_TRUE(cookie_sent);
    EXPECT_TRUE(referer_sent);

    // Removing the last unfinished task and then stopping must leave no queue file and an empty
    // login folder.
    engine->RemoveTask(engine->Snapshot()[3].id);
    engine.reset();
    EXPECT_FALSE(std::filesystem::exists(QueuePath())) << "no task without a target is left";
    EXPECT_EQ(FileCount(logins_), 0u) << "the store keeps no secret of a task that is gone";
}

TEST_F(QueueFileTest, ThePeriodicSaveKeepsTheQueueForAnEngineThatIsKilled)
{
    auto engine = Start(false);
    ASSERT_TRUE(engine);
    std::string why;
    for (int i = 0; i < 3; ++i)
        ASSERT_GT(engine->AddTask(server_.Url("/f" + std::to_string(i)), AddOptions{}, why), 0) << why;
    // The queue file is written while the engine still runs, so it exists without any stop.
    SaveQueue(engine->state()); // what the saver does every two seconds
    const std::string text = Sandbox::ReadFile(QueuePath());
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(text.find("%2Ff" + std::to_string(i) + "\t"), std::string::npos) << text;

    // A copy of the folder as a kill would leave it (no stop ran) restores the same tasks.
    Sandbox copy;
    // Only the queue file is copied, and the first engine is still alive, so nothing written at
    // its stop can reach the copy.
    std::filesystem::copy_file(QueuePath(), copy.Join(std::string(kQueueFileName)));
    EngineOptions options;
    options.start_launcher = false;
    options.login_folder = logins_;
    auto restored = EngineFactory::Create(copy.Path(), options);
    ASSERT_TRUE(restored);
    const auto listed = restored->Snapshot();
    ASSERT_EQ(listed.size(), 3u);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(listed[static_cast<std::size_t>(i)].url, server_.Url("/f" + std::to_string(i)));
        // With the launcher off, the restored tasks keep their added order and stay queued.
        EXPECT_EQ(listed[static_cast<std::size_t>(i)].state, TaskState::kQueued);
    }
}

} // namespace
} // namespace engine

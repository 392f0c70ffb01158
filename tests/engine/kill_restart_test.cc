// Kill -9 at random moments, restart, repeat: a real engine process (tests/engine/driver) downloads
// from the fault server, is killed at a random moment of a random round, and is started again on
// the same folder. Every task whose record had reached the disk must come back at every start, and
// in the end every one of them must finish byte-exact, with nothing else left in the folder.
//
// BRENNOWAY_KILL_SEED replays a run (a failure prints its seed); BRENNOWAY_KILL_TRIALS chooses the
// number of trials (the normal suite keeps to a few seconds; bench/case_killsoak.py soaks longer).
#include "engine/engine_state.h"
#include "engine/records.h"
#include "tests/fault_server/fault_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"
#include "tests/test_paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace engine
{
namespace
{

using namespace std::chrono_literals;
using test_support::Entity;
using test_support::FaultServer;
using test_support::Response;
using test_support::Route;

constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;

int EnvInt(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

// One run of the driver, its standard output gathered through a pipe.
class DriverRun
{
public:
    DriverRun(const std::string& folder, std::vector<std::string> args)
    {
        const std::string driver = std::string(BRENNOWAY_BINARY_DIR) + "/tests/engine/download_driver";
        std::vector<std::string> env = {"BRENNOWAY_DOWNLOAD_DIR=" + folder};
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string_view(*e).rfind("BRENNOWAY_DOWNLOAD_DIR=", 0) != 0)
                env.emplace_back(*e);
        args.insert(args.begin(), driver);
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        envp.reserve(env.size() + 1);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
        {
            error_ = std::string("pipe2: ") + std::strerror(errno);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (const int e = ::posix_spawn(&pid_, driver.c_str(), &actions, nullptr, argv.data(), envp.data()); e != 0)
        {
            pid_ = -1;
            error_ = std::string("posix_spawn: ") + std::strerror(e);
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }

    ~DriverRun()
    {
        if (pid_ > 0)
            (void)Kill();
        if (out_ >= 0)
            ::close(out_);
    }

    [[nodiscard]] bool Started() const { return pid_ > 0; }
    [[nodiscard]] const std::string& Error() const { return error_; }

    // Exit status after SIGKILL.
    int Kill()
    {
        ::kill(pid_, SIGKILL);
        return Reap(0ms);
    }

    // Exit code, or -1 when it did not end within `budget` (it is killed then).
    int Wait(std::chrono::milliseconds budget)
    {
        const int status = Reap(budget);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    [[nodiscard]] const std::string& Output() const { return output_; }

    // The paths after "<word> " on the output lines.
    [[nodiscard]] std::set<std::string> Paths(const std::string& word) const
    {
        std::set<std::string> paths;
        std::istringstream lines(output_);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(word + " ", 0) == 0)
                paths.insert(line.substr(word.size() + 1));
        return paths;
    }

private:
    int Reap(std::chrono::milliseconds budget)
    {
        int status = 0;
        const bool ended = test_support::WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, budget);
        if (!ended)
        {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        char buffer[4096];
        for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;)
            output_.append(buffer, static_cast<std::size_t>(n));
        return status;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
    std::string error_;
};

// What the folder holds, for a failure's message: names, sizes and the records' text.
std::string Listing(const std::string& folder)
{
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
    {
        const std::string name = entry.path().filename().string();
        text += "\n  " + name + " (" + std::to_string(entry.file_size()) + " bytes)";
        if (name.ends_with(".bnw") || name.ends_with(".bnw.tmp"))
            text += ":\n" + test_support::Sandbox::ReadFile(entry.path().string());
    }
    return text;
}

struct Source
{
    std::uint32_t seed;
    std::uint64_t size;
};

// The file holds exactly the source's bytes.
bool Matches(const std::string& path, const Source& source)
{
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) != source.size || ec)
        return false;
    const std::string bytes = test_support::Sandbox::ReadFile(path);
    constexpr std::size_t kChunk = 1 << 20;
    for (std::uint64_t at = 0; at < source.size; at += kChunk)
    {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, source.size - at));
        if (bytes.compare(at, n, test_support::PatternBytes(source.seed, at, n)) != 0)
            return false;
    }
    return true;
}

// The deterministic core of the random kills above: from the moment the segments are planned (the
// first seconds of a transfer, before any periodic save), the record on disk holds the plan, so a
// crash then loses nothing.
TEST(KillRestartTest, ThePlanIsRecordedBeforeAnySegmentStarts)
{
    FaultServer server;
    constexpr std::uint64_t kSize = 5 * kMiB;
    server.SetRoute("/p.bin", Route()
                                  .WithEntity(Entity().Length(kSize).Seed(9).Etag("\"p\""))
                                  .Then(Response())
                                  .Then(Response().StallBeforeHeaders()));
    test_support::Sandbox sandbox;
    auto engine = EngineFactory::Create(sandbox.Path());
    ASSERT_TRUE(engine);
    const std::int32_t id = engine->AddTask(server.Url("/p.bin"));
    // Every segment has asked and none has been answered.
    ASSERT_TRUE(test_support::WaitFor([&] { return server.RequestCount("/p.bin") == 5; }, 10s));
    TaskSnapshot task;
    ASSERT_TRUE(engine->GetTask(id, task));
    const auto record = ParseRecord(test_support::Sandbox::ReadFile(task.path + ".bnw"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->segment_count, 4);
    EXPECT_EQ(record->size, kSize);
    EXPECT_EQ(std::filesystem::file_size(task.path), kSize);
}

TEST(KillRestartTest, RandomKillsLoseNoRecordedTaskAndEveryFileEndsByteExact)
{
    const unsigned seed =
        static_cast<unsigned>(EnvInt("BRENNOWAY_KILL_SEED", static_cast<int>(std::random_device{}())));
    const int trials = EnvInt("BRENNOWAY_KILL_TRIALS", 6);
    SCOPED_TRACE("BRENNOWAY_KILL_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    const auto uniform = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };

    // One, four and six segments; each connection drips so that a download spans about a second.
    const std::uint64_t sizes[] = {std::uint64_t{700} * 1024, 5 * kMiB + 3, 33 * kMiB + 1};
    const int segments[] = {1, 4, 6};
    FaultServer server;
    test_support::Sandbox sandbox;
    int recorded_total = 0;
    for (int trial = 0; trial < trials; ++trial)
    {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const std::string folder = sandbox.Join("t" + std::to_string(trial));
        std::map<std::string, Source> sources; // by file name
        std::vector<std::string> args = {"add"};
        const int files = uniform(1, 3);
        for (int f = 0; f < files; ++f)
        {
            const int kind = uniform(0, 2);
            const std::string name = "f" + std::to_string(trial) + "-" + std::to_string(f) + ".bin";
            const Source source{static_cast<std::uint32_t>(trial * 10 + f + 1), sizes[kind]};
            sources[name] = source;
            const std::uint64_t drip = source.size / static_cast<std::uint64_t>(segments[kind]);
            server.SetRoute("/" + name, Route()
                                            .WithEntity(Entity().Length(source.size).Seed(source.seed).Etag("\"e\""))
                                            .Then(Response())
                                            .Then(Response().Drip(drip)));
            args.push_back(server.Url("/" + name));
        }

        // Killed at a random moment of each round but the last, which runs to the end.
        std::set<std::string> recorded;
        std::set<std::string> done;
        const int kills = uniform(1, 3);
        for (int round = 0; round <= kills; ++round)
        {
            SCOPED_TRACE("round " + std::to_string(round));
            DriverRun run(folder, round == 0 ? args : std::vector<std::string>{"resume"});
            ASSERT_TRUE(run.Started()) << run.Error();
            if (round < kills)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 1200)));
                run.Kill();
            }
            else
            {
                ASSERT_EQ(run.Wait(60s), 0);
            }
            // A kill before the engine had started leaves nothing to compare.
            const bool started = run.Output().find("started\n") != std::string::npos;
            for (const std::string& path : recorded)
            {
                if (!started || done.contains(path) || run.Paths("restored").contains(path))
                    continue;
                // The driver polls every 10 ms: a task may finish and drop its record just before a
                // kill, unseen. A byte-exact file without a record is such a task, not a lost one.
                const Source& source = sources.at(std::filesystem::path(path).filename().string());
                if (!std::filesystem::exists(path + ".bnw") && Matches(path, source))
                {
                    done.insert(path);
                    continue;
                }
                ADD_FAILURE() << path << " was lost; " << Listing(folder);
            }
            for (const std::string& path : run.Paths("recorded"))
                recorded.insert(path);
            for (const std::string& path : run.Paths("done"))
                done.insert(path);
        }
        for (const std::string& path : recorded)
            EXPECT_TRUE(done.contains(path)) << path << " did not finish";

        // Every recorded task is done and byte-exact; nothing else is left but the lock file and the
        // empty name of a probe killed between creating its file and writing its first record.
        recorded_total += static_cast<int>(done.size());
        for (const auto& entry : std::filesystem::directory_iterator(folder))
        {
            const std::string name = entry.path().filename().string();
            if (name == kFolderLockName)
                continue;
            const auto source = sources.find(name);
            if (source == sources.end() || !done.contains(entry.path().string()))
            {
                EXPECT_TRUE(entry.is_regular_file() && entry.file_size() == 0) << name << " left behind";
                continue;
            }
            EXPECT_TRUE(Matches(entry.path().string(), source->second)) << name << " differs from its source";
        }
    }
    RecordProperty("finished_tasks", recorded_total);
}

} // namespace
} // namespace engine

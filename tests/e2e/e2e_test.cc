// The whole program: the client launches the engine process, commands reach it through the socket,
// downloads land byte-exact, "quit" ends it with its records saved, and a second engine process is
// refused while the first keeps serving.
#include "tests/e2e/program_runner.h"
#include "tests/fault_server/fault_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/sha256.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;
using e2e::Member;
using e2e::Outcome;

bool Exists(const std::string& path)
{
    struct stat st
    {
    };
    return ::lstat(path.c_str(), &st) == 0;
}

class EndToEnd : public ::testing::Test
{
protected:
    // Runs one API command and expects an answer on standard output.
    Outcome Api(std::vector<std::string> args, int expected_exit = 0)
    {
        args.insert(args.begin(), "--api");
        Outcome outcome = runner_.Run(args);
        EXPECT_EQ(outcome.exit_code, expected_exit) << outcome.out << outcome.err;
        return outcome;
    }

    // Launches the engine through a first status request and remembers its pid.
    pid_t LaunchEngine()
    {
        const Outcome status = Api({"status"});
        EXPECT_EQ(status.err, "");
        const pid_t pid = static_cast<pid_t>(std::stol("0" + Member(status.out, "pid")));
        EXPECT_GT(pid, 0) << status.out;
        if (pid > 0)
            runner_.Track(pid);
        return pid;
    }

    // Asks the engine to quit and waits for the process to end.
    void Quit(pid_t engine)
    {
        const Outcome quit = Api({"quit"});
        EXPECT_EQ(Member(quit.out, "ok"), "true");
        EXPECT_EQ(runner_.WaitExit(engine), 0) << "the engine did not end cleanly after quit";
        EXPECT_FALSE(Exists(runner_.SocketPath())) << "the socket file was left behind";
    }

    std::string TaskState(const std::string& id)
    {
        return Member(runner_.Run({"--api", "get", "--id", id}).out, "stateName");
    }

    e2e::ProgramRunner runner_;
};

TEST_F(EndToEnd, StatusLaunchesTheEngineAndQuitEndsIt)
{
    const Outcome status = Api({"status", "--request-id", "first"});
    const pid_t engine = static_cast<pid_t>(std::stol("0" + Member(status.out, "pid")));
    ASSERT_GT(engine, 0);
    runner_.Track(engine);
    EXPECT_NE(engine, ::getpid());
    EXPECT_EQ(status.err, "");
    EXPECT_EQ(Member(status.out, "requestId"), "first");
    EXPECT_EQ(Member(status.out, "downloadDir"), runner_.DownloadDir());
    EXPECT_EQ(Member(status.out, "taskCount"), "0");
    EXPECT_EQ(status.out.back(), '\n');
    // The output ended with the client, not with the detached engine it started.
    EXPECT_LT(status.took, 15s); // a pipe held by the engine would last the whole 20 s budget

    const Outcome again = Api({"ping"});
    EXPECT_EQ(Member(again.out, "pid"), std::to_string(engine));
    EXPECT_EQ(Member(Api({"list"}).out, "count"), "0");
    Quit(engine);
    const Outcome after = Api({"status", "--no-launch", "--timeout", "500"}, 3);
    EXPECT_EQ(after.out, "");
    EXPECT_NE(after.err.find("app is not running or API server is unavailable"), std::string::npos);
}

TEST_F(EndToEnd, CommandsAnswerAndRecordsSurviveARestart)
{
    test_support::FaultServer server;
    // The transfer stalls after a few bytes, so the task stays in progress until it is paused.
    server.SetRoute("/slow.bin", test_support::Route()
                                     .WithEntity(test_support::Entity().Length(8 << 20).Etag("\"s1\""))
                                     .Then(test_support::Response().StallAfter(4096)));
    const pid_t engine = LaunchEngine();
    ASSERT_GT(engine, 0);

    const Outcome limit = Api({"limit", "--bytes-per-sec", "2097152"});
    EXPECT_EQ(Member(limit.out, "speedLimit"), "2097152");

    const Outcome add = Api({"add", "--url", server.Url("/slow.bin")});
    EXPECT_EQ(Member(add.out, "id"), "1");
    EXPECT_EQ(Member(add.out, "url"), server.Url("/slow.bin"));
    ASSERT_TRUE(test_support::WaitFor([&] { return TaskState("1") == "downloading"; }, 15s));

    const Outcome pause = Api({"pause", "--id", "1"});
    EXPECT_EQ(Member(pause.out, "stateName"), "paused");
    const Outcome get = Api({"get", "--id", "1"});
    EXPECT_EQ(Member(get.out, "name"), "slow.bin");
    EXPECT_EQ(Member(get.out, "size"), std::to_string(8 << 20));
    EXPECT_EQ(Member(get.out, "path"), runner_.DownloadDir() + "/slow.bin");
    EXPECT_EQ(Member(Api({"get", "--id", "7"}, 2).out, "code"), "not_found");

    // A second task, removed again; "clearDone" finds nothing finished.
    EXPECT_EQ(Member(Api({"add", "--url", "http://127.0.0.1:1/never"}).out, "id"), "2");
    EXPECT_EQ(Member(Api({"remove", "--id", "2"}).out, "removed"), "true");
    EXPECT_EQ(Member(Api({"clearDone"}).out, "removed"), "0");
    const Outcome list = Api({"list"});
    EXPECT_EQ(Member(list.out, "count"), "1");
    EXPECT_EQ(Member(list.out, "stateName"), "paused");

    Quit(engine);
    EXPECT_TRUE(Exists(runner_.DownloadDir() + "/slow.bin.bnw")) << "no resume record after quit";

    // The next engine restores the task, paused, from its record.
    const pid_t second = LaunchEngine();
    ASSERT_GT(second, 0);
    EXPECT_NE(second, engine);
    const Outcome restored = Api({"list"});
    EXPECT_EQ(Member(restored.out, "count"), "1");
    EXPECT_EQ(Member(restored.out, "url"), server.Url("/slow.bin"));
    EXPECT_EQ(Member(restored.out, "stateName"), "paused");
    EXPECT_EQ(Member(Api({"status"}).out, "paused"), "1");

    const Outcome resume = Api({"resume", "--id", "1"});
    EXPECT_NE(Member(resume.out, "stateName"), "paused");
    EXPECT_EQ(Member(Api({"pauseAll"}).out, "paused"), "1");
    Quit(second);
}

TEST_F(EndToEnd, DownloadsAFileByteExact)
{
    test_support::FaultServer server;
    constexpr std::uint64_t kLength = 5 * 1024 * 1024 + 123;
    server.SetRoute("/data.bin",
                    test_support::Route().WithEntity(test_support::Entity().Length(kLength).Seed(7).Etag("\"d1\"")));
    const pid_t engine = LaunchEngine();
    ASSERT_GT(engine, 0);

    const Outcome add = Api({"add", "--url", server.Url("/data.bin")});
    const std::string id = Member(add.out, "id");
    ASSERT_EQ(id, "1");
    ASSERT_TRUE(test_support::WaitFor([&] { return TaskState(id) == "done"; }, 30s)) << TaskState(id);
    const Outcome get = Api({"get", "--id", id});
    EXPECT_EQ(Member(get.out, "percent"), "100");
    // Four planned ranges; an idle connection may take over the tail of a slow one.
    EXPECT_GE(std::stoi("0" + Member(get.out, "segments")), 4) << get.out;
    const std::string path = Member(get.out, "path");
    EXPECT_EQ(path, runner_.DownloadDir() + "/data.bin");
    EXPECT_EQ(test_support::FileSha256Hex(path), test_support::PatternSha256(7, kLength));
    EXPECT_FALSE(Exists(path + ".bnw"));

    EXPECT_EQ(Member(Api({"clear_done"}).out, "removed"), "1");
    EXPECT_TRUE(Exists(path)) << "clearing a done task deleted its file";
    Quit(engine);
}

// Many links in one call, waited for: good links end done and byte-exact, a refused and a repeated
// link are named in the answer, a failing link makes the wait end with 4, a refusal with 2.
TEST_F(EndToEnd, AddManyAndWaitForTheirEnd)
{
    test_support::FaultServer server;
    constexpr std::uint64_t kSmall = 100000;
    constexpr std::uint64_t kLarge = 5 * 1024 * 1024 + 3;
    server.SetRoute("/a.bin", test_support::Route().WithEntity(test_support::Entity().Length(kSmall).Seed(1)));
    server.SetRoute("/b.bin", test_support::Route().WithEntity(test_support::Entity().Length(kLarge).Seed(2)));
    server.SetRoute("/c.bin", test_support::Route().WithEntity(test_support::Entity().Length(kSmall).Seed(3)));
    server.SetRoute("/gone", test_support::Route().Then(test_support::Response().Status(404)));
    const pid_t engine = LaunchEngine();
    ASSERT_GT(engine, 0);

    test_support::Sandbox lists;
    const std::string list = lists.Join("links.txt");
    std::ofstream(list) << "# two files, a refused link and a repeat\n"
                        << server.Url("/a.bin") << "\n\n"
                        << server.Url("/b.bin") << "\r\nftp://h/x\n"
                        << server.Url("/a.bin") << "\n";
    const Outcome many = Api({"add", "--input", list, "--wait"}, 2);
    EXPECT_EQ(many.err, "") << "progress lines went to a standard error that is not a terminal";
    EXPECT_EQ(Member(many.out, "code"), "links_refused");
    EXPECT_NE(many.out.find("\"added\":2,\"refused\":2,\"tasks\":[{\"id\":1,"), std::string::npos) << many.out;
    EXPECT_NE(many.out.find("{\"line\":3,\"url\":\"ftp://h/x\",\"code\":\"invalid_url\""), std::string::npos);
    EXPECT_NE(many.out.find("\"line\":4,\"url\":\"" + server.Url("/a.bin") + "\",\"code\":\"duplicate_url\""),
              std::string::npos);
    EXPECT_EQ(many.out.find("\"stateName\":\"queued\""), std::string::npos) << "the answer shows the last state";
    EXPECT_EQ(test_support::FileSha256Hex(runner_.DownloadDir() + "/a.bin"), test_support::PatternSha256(1, kSmall));
    EXPECT_EQ(test_support::FileSha256Hex(runner_.DownloadDir() + "/b.bin"), test_support::PatternSha256(2, kLarge));

    const Outcome failing = Api({"add", "--url", server.Url("/c.bin"), "--url", server.Url("/gone"), "--wait"}, 4);
    EXPECT_EQ(Member(failing.out, "ok"), "true");
    EXPECT_NE(failing.out.find("\"stateName\":\"done\""), std::string::npos) << failing.out;
    EXPECT_NE(failing.out.find("\"stateName\":\"error\""), std::string::npos) << failing.out;

    // A link that finished already is refused and named; "--again" downloads it a second time.
    const Outcome refused = Api({"add", "--url", server.Url("/c.bin")}, 2);
    EXPECT_NE(refused.out.find("\"already_done\""), std::string::npos) << refused.out;
    const Outcome one = Api({"add", "--url", server.Url("/c.bin"), "--again", "--wait"});
    EXPECT_EQ(Member(one.out, "stateName"), "done");
    EXPECT_EQ(Member(one.out, "path"), runner_.DownloadDir() + "/c (1).bin");
    Quit(engine);
}

// More tasks than the client asks for one by one, waited for in one call: once while another task
// of the engine keeps running (so the engine is never idle and only the client's own reading of the
// list can see the end), once with nothing else running. Each wait ends with every task's last state.
TEST_F(EndToEnd, WaitForManyEndsWhetherOrNotOtherTasksRun)
{
    test_support::FaultServer server;
    server.SetRoute("/slow.bin", test_support::Route()
                                     .WithEntity(test_support::Entity().Length(8 << 20))
                                     .Then(test_support::Response().StallAfter(4096)));
    constexpr int kLinks = 24;
    constexpr std::uint64_t kSize = 70000;
    for (int i = 0; i < 2 * kLinks; ++i)
        server.SetRoute("/m" + std::to_string(i) + ".bin",
                        test_support::Route().WithEntity(
                            test_support::Entity().Length(kSize).Seed(static_cast<std::uint32_t>(i + 1))));
    const pid_t engine = LaunchEngine();
    ASSERT_GT(engine, 0);
    EXPECT_EQ(Member(Api({"add", "--url", server.Url("/slow.bin")}).out, "ok"), "true");
    ASSERT_TRUE(test_support::WaitFor([&] { return TaskState("1") == "downloading"; }, 15s));

    test_support::Sandbox lists;
    for (const int round : {0, 1})
    {
        if (round == 1)
        {
            EXPECT_EQ(Member(Api({"remove", "--id", "1"}).out, "removed"), "true");
        }
        const std::string list = lists.Join("links" + std::to_string(round) + ".txt");
        {
            std::ofstream out(list);
            for (int i = round * kLinks; i < (round + 1) * kLinks; ++i)
                out << server.Url("/m" + std::to_string(i) + ".bin") << "\n";
        }
        const Outcome waited = Api({"add", "--input", list, "--wait"});
        std::size_t done = 0;
        for (std::size_t at = waited.out.find("\"stateName\":\"done\""); at != std::string::npos;
             at = waited.out.find("\"stateName\":\"done\"", at + 1))
            ++done;
        EXPECT_EQ(done, static_cast<std::size_t>(kLinks)) << round << waited.out;
        for (int i = round * kLinks; i < (round + 1) * kLinks; ++i)
        {
            EXPECT_EQ(test_support::FileSha256Hex(runner_.DownloadDir() + "/m" + std::to_string(i) + ".bin"),
                      test_support::PatternSha256(static_cast<std::uint32_t>(i + 1), kSize))
                << i;
        }
    }
    Quit(engine);
}

// What the user set and what finished survive a restart of the real engine, from its real files:
// the limit, the downloads at once and the notice setting through "config", a finished task
// through the history, which "clearDone" empties. The environment's download folder wins over the
// file's.
TEST_F(EndToEnd, SettingsAndFinishedTasksSurviveARestart)
{
    test_support::FaultServer server;
    constexpr std::uint64_t kLength = 300000;
    server.SetRoute("/kept.bin", test_support::Route().WithEntity(test_support::Entity().Length(kLength).Seed(4)));
    const pid_t engine = LaunchEngine();
    ASSERT_GT(engine, 0);
    const Outcome defaults = Api({"config", "get"});
    EXPECT_EQ(Member(defaults.out, "maxActive"), "3");
    EXPECT_EQ(Member(defaults.out, "notify"), "true");

    test_support::Sandbox other;
    const Outcome set = Api({"config", "set", "--max-active", "5", "--speed-limit", "4194304", "--notify", "off",
                             "--download-dir", other.Path()});
    EXPECT_EQ(Member(set.out, "maxActive"), "5");
    EXPECT_EQ(Member(set.out, "speedLimit"), "4194304");
    EXPECT_EQ(Member(set.out, "downloadDir"), other.Path());
    EXPECT_EQ(Member(set.out, "downloadDirInUse"), runner_.DownloadDir());
    EXPECT_EQ(Member(Api({"status"}).out, "speedLimit"), "4194304");
    const Outcome refused = Api({"config", "set", "--max-active", "11"}, 2);
    EXPECT_EQ(Member(refused.out, "code"), "bad_value");
    EXPECT_EQ(Member(refused.out, "message"), "maxActive must be 1..10");
    EXPECT_EQ(Member(Api({"add", "--url", server.Url("/kept.bin"), "--wait"}).out, "stateName"), "done");
    Quit(engine);

    const std::string settings = runner_.ConfigHome() + "/brennoway/engine.ini";
    const std::string history = runner_.StateHome() + "/brennoway/history";
    struct stat st
    {
    };
    ASSERT_EQ(::stat(settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    ASSERT_EQ(::stat(history.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);

    const pid_t second = LaunchEngine();
    ASSERT_GT(second, 0);
    const Outcome config = Api({"config", "get"});
    EXPECT_EQ(Member(config.out, "maxActive"), "5");
    EXPECT_EQ(Member(config.out, "speedLimit"), "4194304");
    EXPECT_EQ(Member(config.out, "notify"), "false");
    EXPECT_EQ(Member(config.out, "downloadDir"), other.Path());
    EXPECT_EQ(Member(config.out, "downloadDirInUse"), runner_.DownloadDir()) << "BRENNOWAY_DOWNLOAD_DIR wins";
    const Outcome list = Api({"list"});
    EXPECT_EQ(Member(list.out, "count"), "1");
    EXPECT_EQ(Member(list.out, "stateName"), "done");
    EXPECT_EQ(Member(list.out, "url"), server.Url("/kept.bin"));
    EXPECT_EQ(Member(list.out, "path"), runner_.DownloadDir() + "/kept.bin");
    EXPECT_EQ(Member(list.out, "size"), std::to_string(kLength));
    EXPECT_EQ(Member(Api({"resume", "--id", "1"}).out, "stateName"), "done");
    EXPECT_EQ(Member(Api({"clearDone"}).out, "removed"), "1");
    Quit(second);

    const pid_t third = LaunchEngine();
    ASSERT_GT(third, 0);
    EXPECT_EQ(Member(Api({"list"}).out, "count"), "0");
    EXPECT_TRUE(Exists(runner_.DownloadDir() + "/kept.bin")) << "clearing the list keeps the file";
    Quit(third);
}

// A task removed while the client waits for it ends the wait with 4; Ctrl+C ends it with 130 and
// leaves the task running.
TEST_F(EndToEnd, WaitEndsOnRemoveAndOnCtrlC)
{
    test_support::FaultServer server;
    server.SetRoute("/slow.bin", test_support::Route()
                                     .WithEntity(test_support::Entity().Length(8 << 20))
                                     .Then(test_support::Response().StallAfter(4096)));
    const pid_t engine = LaunchEngine();
    ASSERT_GT(engine, 0);

    Outcome waited;
    std::thread waiter([&] { waited = runner_.Run({"--api", "add", "--url", server.Url("/slow.bin"), "--wait"}); });
    ASSERT_TRUE(test_support::WaitFor([&] { return TaskState("1") == "downloading"; }, 15s));
    EXPECT_EQ(Member(Api({"remove", "--id", "1"}).out, "removed"), "true");
    waiter.join();
    EXPECT_EQ(waited.exit_code, 4) << waited.out << waited.err;
    EXPECT_EQ(Member(waited.out, "stateName"), "canceled");

    const pid_t client = runner_.Start({"--api", "resume", "--id", "2", "--wait"});
    EXPECT_EQ(runner_.WaitExit(client), 2) << "resume of a task that does not exist";
    const pid_t interrupted = runner_.Start({"--api", "add", "--url", server.Url("/slow.bin"), "--wait"});
    ASSERT_TRUE(test_support::WaitFor([&] { return TaskState("2") == "downloading"; }, 15s));
    std::this_thread::sleep_for(200ms); // the client is in its wait by now
    ::kill(interrupted, SIGINT);
    EXPECT_EQ(runner_.WaitExit(interrupted), 130);
    EXPECT_EQ(TaskState("2"), "downloading") << "Ctrl+C stopped the task it was waiting for";
    Quit(engine);
}

TEST_F(EndToEnd, ASecondEngineIsRefusedAndTheFirstKeepsServing)
{
    const pid_t engine = LaunchEngine();
    ASSERT_GT(engine, 0);
    const Outcome second = runner_.Run({"--headless"}, 10s);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("pid " + std::to_string(engine)), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("brennoway --api quit"), std::string::npos) << second.err;

    const Outcome window = runner_.Run({}, 10s); // window mode without a display runs headless
    EXPECT_EQ(window.exit_code, 1);

    EXPECT_EQ(Member(Api({"ping"}).out, "pid"), std::to_string(engine));
    Quit(engine);
}

// Another user session (its own runtime folder) pointed at the same download folder: the folder's
// lock refuses the second engine, which names the holder, and nothing of the first is touched.
TEST_F(EndToEnd, ASecondEngineOnTheSameDownloadFolderIsRefused)
{
    const pid_t engine = LaunchEngine();
    ASSERT_GT(engine, 0);
    e2e::ProgramRunner other;
    other.ShareDownloadDir(runner_);
    const Outcome second = other.Run({"--headless"}, 10s);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("download folder"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("pid " + std::to_string(engine)), std::string::npos) << second.err;
    EXPECT_FALSE(Exists(other.SocketPath()));

    Quit(engine);
    // Once the first has ended, the folder is free again.
    const pid_t next = other.Start({"--headless"});
    ASSERT_GT(next, 0);
    EXPECT_TRUE(test_support::WaitFor([&] { return Exists(other.SocketPath()); }, 10s));
}

TEST_F(EndToEnd, HeadlessEndsCleanlyOnSignals)
{
    for (const int signal_number : {SIGTERM, SIGINT})
    {
        const pid_t engine = runner_.Start({"--headless"});
        ASSERT_GT(engine, 0);
        ASSERT_TRUE(test_support::WaitFor([&] { return Exists(runner_.SocketPath()); }, 10s));
        EXPECT_EQ(Member(Api({"ping", "--no-launch"}).out, "pid"), std::to_string(engine));
        ::kill(engine, signal_number);
        EXPECT_EQ(runner_.WaitExit(engine), 0) << "signal " << signal_number;
        EXPECT_FALSE(Exists(runner_.SocketPath()));
    }
}

// The children of this process, from every thread of it.
std::string ChildrenOfThisProcess()
{
    std::string children;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream file(task.path() / "children");
        std::string line;
        std::getline(file, line);
        children += line;
    }
    return children;
}

TEST_F(EndToEnd, NoLaunchStartsNothing)
{
    ASSERT_EQ(ChildrenOfThisProcess(), "");
    const Outcome outcome = Api({"status", "--no-launch", "--timeout", "500"}, 3);
    EXPECT_GE(outcome.took, 450ms);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("\"code\":\"unavailable\""), std::string::npos);
    // An engine the client started would outlive it as a child of this process (its subreaper).
    EXPECT_EQ(ChildrenOfThisProcess(), "") << "the client started a process";
    EXPECT_FALSE(Exists(runner_.SocketPath()));
    EXPECT_FALSE(Exists(runner_.RuntimeDir() + "/brennoway-single.brennoway.lock"));
}

std::string ReadProcFile(pid_t pid, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True while `pid` (a child or re-parented to the test) has not ended; it is not reaped.
bool StillRuns(pid_t pid)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Any call with nothing running starts the engine without a window, detached in a session of its own
// with its standard streams on /dev/null, and that engine ends by itself once idle, records saved.
TEST_F(EndToEnd, AnApiCallStartsAHeadlessEngineOnDemandThatEndsWhenIdle)
{
    test_support::FaultServer server;
    server.SetRoute("/stuck.bin", test_support::Route()
                                      .WithEntity(test_support::Entity().Length(1 << 20).Etag("\"k1\""))
                                      .Then(test_support::Response().StallAfter(4096)));
    runner_.AddEnvironment("BRENNOWAY_IDLE_EXIT_MS=1500");
    const Outcome typo = Api({"stauts"}, 2); // a typo too: answered by an engine, never a window
    EXPECT_EQ(Member(typo.out, "code"), "bad_command") << typo.out;
    const pid_t engine = static_cast<pid_t>(std::stol("0" + Member(typo.out, "pid")));
    ASSERT_GT(engine, 0) << typo.out;
    runner_.Track(engine);

    std::string cmdline = ReadProcFile(engine, "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_NE(cmdline.find(" --headless --on-demand"), std::string::npos) << cmdline;
    EXPECT_EQ(::getsid(engine), engine);
    for (const char* fd : {"0", "1", "2"})
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(engine) + "/fd/" + fd), "/dev/null");

    // A paused task does not keep it: it comes back from its record next time.
    EXPECT_EQ(Member(Api({"add", "--url", server.Url("/stuck.bin")}).out, "id"), "1");
    ASSERT_TRUE(test_support::WaitFor([&] { return TaskState("1") == "downloading"; }, 15s));
    EXPECT_EQ(Member(Api({"pause", "--id", "1"}).out, "stateName"), "paused");

    EXPECT_EQ(runner_.WaitExit(engine, 60s), 0) << "the idle engine did not end by itself";
    EXPECT_FALSE(Exists(runner_.SocketPath()));
    EXPECT_TRUE(Exists(runner_.DownloadDir() + "/stuck.bin.bnw"));
}

// The idle period counts from the last request or the last moving task: a download longer than it
// ends done with the engine still running, which then ends by itself.
TEST_F(EndToEnd, AnOnDemandEngineStaysWhileADownloadRuns)
{
    test_support::FaultServer server;
    constexpr std::uint64_t kLength = 512ULL * 1024;
    // One connection at 64 KiB/s: about 8 s, several idle periods.
    server.SetRoute("/drip.bin",
                    test_support::Route()
                        .WithEntity(test_support::Entity().Length(kLength).Seed(3))
                        .Then(test_support::Response().Range(test_support::RangeMode::kIgnore).Drip(64ULL * 1024)));
    runner_.AddEnvironment("BRENNOWAY_IDLE_EXIT_MS=2000");
    const Outcome add = Api({"add", "--url", server.Url("/drip.bin")});
    const pid_t engine = static_cast<pid_t>(std::stol("0" + Member(add.out, "pid")));
    ASSERT_GT(engine, 0) << add.out;
    runner_.Track(engine);
    const std::string path = runner_.DownloadDir() + "/drip.bin";

    // Watched through the file system: a request would count as a client.
    ASSERT_TRUE(test_support::WaitFor(
        [&]
        {
            return !StillRuns(engine) ||
                   (Exists(path) && !Exists(path + ".bnw") && std::filesystem::file_size(path) == kLength);
        },
        120s));
    EXPECT_TRUE(StillRuns(engine)) << "the engine ended while its download ran";
    EXPECT_EQ(test_support::FileSha256Hex(path), test_support::PatternSha256(3, kLength));
    EXPECT_EQ(runner_.WaitExit(engine, 60s), 0);
}

TEST_F(EndToEnd, QuitWithNoEngineStartsNothing)
{
    const Outcome quit = Api({"quit"}, 3);
    EXPECT_EQ(quit.out, "");
    EXPECT_NE(quit.err.find("no engine is running"), std::string::npos) << quit.err;
    EXPECT_FALSE(Exists(runner_.SocketPath()));
    EXPECT_FALSE(Exists(runner_.RuntimeDir() + "/brennoway-single.brennoway.lock"));
}

// A front end of another session (here: another runtime folder) reaches an engine through --socket
// or BRENNOWAY_SOCKET, as through the local end of an SSH-forwarded socket; it launches nothing.
TEST_F(EndToEnd, SocketOptionReachesAnotherEngine)
{
    const pid_t engine = LaunchEngine();
    ASSERT_GT(engine, 0);
    e2e::ProgramRunner other;
    const Outcome by_option = other.Run({"--api", "status", "--socket", runner_.SocketPath()});
    EXPECT_EQ(by_option.exit_code, 0) << by_option.err;
    EXPECT_EQ(Member(by_option.out, "pid"), std::to_string(engine));
    EXPECT_EQ(Member(by_option.out, "downloadDir"), runner_.DownloadDir());

    other.AddEnvironment("BRENNOWAY_SOCKET=" + runner_.SocketPath());
    const Outcome by_environment = other.Run({"--api", "list"});
    EXPECT_EQ(by_environment.exit_code, 0) << by_environment.err;
    EXPECT_EQ(Member(by_environment.out, "pid"), std::to_string(engine));

    const Outcome absent =
        other.Run({"--api", "status", "--socket", other.RuntimeDir() + "/none.sock", "--timeout", "500"});
    EXPECT_EQ(absent.exit_code, 3);
    EXPECT_FALSE(Exists(other.SocketPath())) << "an engine was started for a socket chosen by hand";
    Quit(engine);
}

TEST_F(EndToEnd, MissingEngineModuleIsReported)
{
    test_support::Sandbox elsewhere;
    const std::string copy = elsewhere.Join("brennoway");
    std::filesystem::copy_file(e2e::kProgram, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    const Outcome outcome = runner_.Run({"--headless"}, 10s, copy);
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_NE(outcome.err.find("libbrennoway-engine.so"), std::string::npos) << outcome.err;
}

} // namespace

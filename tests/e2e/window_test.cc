// The real window under Xvfb (with openbox), driven by real input events through xdotool, against a
// local nginx: a link given on the command line is downloaded byte-exact after a click on 下载, a
// running task is paused and resumed by double clicks, the speed limit is set from the page, finished
// tasks are cleared and a selected one removed, and the close button ends the window while the engine
// goes on with what runs. The window is a client of the user's one engine: it opens onto an engine
// started by hand and comes back to it, and one it started itself ends with it once nothing runs.
// Every way out of the engine (API quit, signals, idle exit, the window's 退出, the window closed)
// keeps every record; on a desktop with a session bus and a notification server an API call opens
// no window and finished and failed downloads are told; the settings panel edits the engine's
// settings. What the page shows is checked through the same engine's local API, and screenshots go
// to a folder named in the output for a person to look at.
#include "tests/e2e/program_runner.h"
#include "tests/fault_server/fault_server.h"
#include "tests/support/child_process.h"
#include "tests/support/nginx_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/sha256.h"
#include "tests/support/wait_for.h"
#include "tests/test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{

using namespace std::chrono_literals;
using e2e::Member;
using e2e::Outcome;

// Page coordinates inside the default 980 × 640 window (the web view sits 6 px inside the frame).
struct Point
{
    int x;
    int y;
};
constexpr Point kAddButton{897, 87};
constexpr Point kUrlsArea{430, 90};
constexpr Point kLimitInput{760, 174};
constexpr Point kApplyLimit{839, 174};
constexpr Point kThemeToggle{802, 29};
constexpr Point kRemove{200, 174};
constexpr Point kClearDone{583, 174};
constexpr Point kPauseAll{388, 174};
constexpr Point kCloseButton{946, 29};
constexpr int kFirstRowY = 256;
constexpr int kRowHeight = 31;
constexpr int kRowX = 100;

std::string Deterministic(std::size_t length, unsigned seed)
{
    std::string bytes(length, '\0');
    unsigned x = seed;
    for (auto& b : bytes)
    {
        x = x * 1103515245u + 12345u;
        b = static_cast<char>(x >> 16);
    }
    return bytes;
}

bool Exists(const std::string& path)
{
    struct stat st
    {
    };
    return ::lstat(path.c_str(), &st) == 0;
}

// An X server of our own with a window manager, stopped with the test.
class Desktop
{
public:
    Desktop()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", "3",  "-screen", "0",
                                         "1280x800x24",   "-nolisten",  "tcp"};
        xvfb_ = Spawn(args, &actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0)
        {
            char c = 0;
            if (::read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        ::close(fds[0]);
        if (number.empty())
            return;
        display_ = ":" + number;
        posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd <= 2; ++fd)
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        wm_ = Spawn({"/usr/bin/openbox"}, &actions, "DISPLAY=" + display_);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Desktop()
    {
        for (pid_t pid : {wm_, xvfb_})
        {
            if (pid <= 0)
                continue;
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    [[nodiscard]] bool Ok() const { return !display_.empty() && wm_ > 0; }
    [[nodiscard]] const std::string& Display() const { return display_; }

private:
    static pid_t Spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions,
                       const std::string& extra_env = "")
    {
        std::vector<std::string> env_strings;
        for (char** e = environ; *e != nullptr; ++e)
            env_strings.emplace_back(*e);
        if (!extra_env.empty())
            env_strings.push_back(extra_env);
        std::vector<std::string> argv_strings = args;
        std::vector<char*> argv;
        argv.reserve(argv_strings.size() + 1);
        for (auto& s : argv_strings)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        envp.reserve(env_strings.size() + 1);
        for (auto& s : env_strings)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), envp.data()) != 0)
            return -1;
        return pid;
    }

    pid_t xvfb_ = -1;
    pid_t wm_ = -1;
    std::string display_;
};

class WindowEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(desktop_.Ok()) << "Xvfb or openbox did not start";
        ASSERT_TRUE(nginx_.Ok()) << nginx_.Error();
        for (const char* name : {"config", "data", "cache", "home"})
            std::filesystem::create_directories(home_.Join(name));
        runner_.AddEnvironment("DISPLAY=" + desktop_.Display());
        runner_.AddEnvironment("NO_AT_BRIDGE=1");
        // The clicks land where the Chinese texts put the buttons: the page speaks Chinese, through
        // LANGUAGE over C.UTF-8 (a locale every machine has).
        runner_.AddEnvironment("LANG=C.UTF-8");
        runner_.AddEnvironment("LANGUAGE=zh_CN");
        runner_.AddEnvironment("LC_ALL=");
        runner_.AddEnvironment("LC_MESSAGES=");
        runner_.AddEnvironment("XDG_CONFIG_HOME=" + home_.Join("config"));
        runner_.AddEnvironment("XDG_DATA_HOME=" + home_.Join("data"));
        runner_.AddEnvironment("XDG_CACHE_HOME=" + home_.Join("cache"));
        runner_.AddEnvironment("HOME=" + home_.Join("home"));
        // GTK and WebKit keep allocations until exit; the program's own leaks are the other stages' job.
        runner_.AddEnvironment("ASAN_OPTIONS=detect_leaks=0");
        shots_ = ShotFolder();
    }

    static std::string ShotFolder()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string dir = std::string(BRENNOWAY_BINARY_DIR) + "/window-screenshots/" + info->name();
        std::filesystem::create_directories(dir);
        std::printf("screenshots: %s\n", dir.c_str());
        return dir;
    }

    Outcome X(const std::vector<std::string>& args, const std::string& tool = "/usr/bin/xdotool")
    {
        Outcome o = runner_.Run(args, 60s, tool);
        EXPECT_EQ(o.exit_code, 0) << tool << " " << (args.empty() ? "" : args[0]) << ": " << o.err;
        return o;
    }

    Outcome Api(std::vector<std::string> args)
    {
        args.insert(args.begin(), "--api");
        Outcome o = runner_.Run(args);
        EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
        return o;
    }

    // Starts the window and waits until it is shown; remembers its id and top-left corner.
    pid_t StartWindow(const std::vector<std::string>& args)
    {
        const pid_t pid = runner_.Start(args);
        EXPECT_GT(pid, 0);
        const bool shown = test_support::WaitFor(
            [&]
            {
                Outcome o = runner_.Run({"search", "--onlyvisible", "--name", "Brennoway"}, 5s, "/usr/bin/xdotool");
                for (std::size_t at = 0; o.exit_code == 0 && at < o.out.size();)
                {
                    const std::size_t end = o.out.find('\n', at);
                    const std::string id = o.out.substr(at, end - at);
                    at = end == std::string::npos ? o.out.size() : end + 1;
                    const std::string g = runner_.Run({"getwindowgeometry", "--shell", id}, 5s, "/usr/bin/xdotool").out;
                    if (Field(g, "WIDTH") == "980")
                    {
                        window_ = id;
                        return true;
                    }
                }
                return false;
            },
            30s);
        EXPECT_TRUE(shown) << "no window appeared";
        const std::string geometry = X({"getwindowgeometry", "--shell", window_}).out;
        origin_.x = std::stoi("0" + Field(geometry, "X"));
        origin_.y = std::stoi("0" + Field(geometry, "Y"));
        EXPECT_EQ(Field(geometry, "WIDTH"), "980");
        EXPECT_EQ(Field(geometry, "HEIGHT"), "640");
        // Revealed means the cover is gone: the primary button shows its blue.
        EXPECT_TRUE(test_support::WaitFor([&] { return Bluish(PixelAt(kAddButton)); }, 30s)) << "the page never showed";
        std::this_thread::sleep_for(700ms); // a poll or two
        return pid;
    }

    // "r,g,b" of one pixel of the window.
    std::string PixelAt(Point p)
    {
        const std::string crop = "1x1+" + std::to_string(p.x) + "+" + std::to_string(p.y);
        return runner_.Run({"-window", window_, "-crop", crop, "txt:-"}, 5s, "/usr/bin/import").out;
    }
    static bool Bluish(const std::string& txt)
    {
        std::smatch m;
        static const std::regex re(R"(\((\d+),(\d+),(\d+)\))");
        if (!std::regex_search(txt, m, re))
            return false;
        const int r = std::stoi(m[1].str());
        const int b = std::stoi(m[3].str());
        // 16-bit channels when the tool says so; the primary button's blue outweighs its red by far.
        return b > r * 2 && b > 100;
    }

    static std::string Field(const std::string& shell, const std::string& name)
    {
        std::smatch m;
        const std::regex re("(^|\n)" + name + "=(-?[0-9]+)");
        return std::regex_search(shell, m, re) ? m[2].str() : "";
    }

    void MoveTo(Point p)
    {
        X({"mousemove", "--sync", std::to_string(origin_.x + p.x), std::to_string(origin_.y + p.y)});
    }
    void Click(Point p)
    {
        MoveTo(p);
        X({"click", "1"});
    }
    void DoubleClick(Point p)
    {
        MoveTo(p);
        X({"click", "--repeat", "2", "--delay", "90", "1"});
    }
    static Point Row(int index) { return {kRowX, kFirstRowY + index * kRowHeight}; }

    // Whether the focused field holds `text`, read as a user would: select all, copy, look. WebKit
    // hands key events to the page one at a time and clicks on a queue of their own, so on a busy
    // machine a click can overtake keys still on their way; a test waits for this before clicking.
    bool FieldHolds(const std::string& text)
    {
        X({"key", "ctrl+a", "ctrl+c"});
        return runner_.Run({"-o", "-selection", "clipboard"}, 5s, "/usr/bin/xclip").out == text;
    }

    void Shot(const std::string& name) { X({"-window", window_, shots_ + "/" + name + ".png"}, "/usr/bin/import"); }

    // The task list as the engine reports it, one JSON object per task.
    std::vector<std::string> Tasks()
    {
        const std::string out = runner_.Run({"--api", "list", "--count", "5000"}).out;
        std::vector<std::string> tasks;
        const std::regex object(R"(\{"id":[^{}]*\})");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), object); it != std::sregex_iterator(); ++it)
            tasks.push_back(it->str());
        return tasks;
    }
    std::string StateOf(const std::string& id)
    {
        return Member(runner_.Run({"--api", "get", "--id", id}).out, "stateName");
    }

    // The engine that answers the API now, stopped with the test whatever happens. Asked only once
    // one listens: with none, the call would start one of its own.
    pid_t EnginePid()
    {
        EXPECT_TRUE(test_support::WaitFor([&] { return Exists(runner_.SocketPath()); }, 20s));
        const pid_t pid = static_cast<pid_t>(std::stol("0" + Member(Api({"status"}).out, "pid")));
        EXPECT_GT(pid, 0);
        if (pid > 0)
            runner_.Track(pid);
        return pid;
    }

    // An engine the window started is the window's child until the window ends (the window reaps it
    // should it end first), then the test's.
    static bool StillRuns(pid_t pid)
    {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == 0;
        return ::kill(pid, 0) == 0 || errno != ESRCH;
    }
    // Waits for the end of such an engine; true when it ended, and cleanly as far as can be told: an
    // exit code of 0 when it is the test's to reap, else its socket gone with it.
    bool EndsCleanly(pid_t pid, std::chrono::seconds budget)
    {
        if (!test_support::WaitFor([&] { return !StillRuns(pid); }, budget))
            return false;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return runner_.WaitExit(pid, 5s) == 0;
        return !Exists(runner_.SocketPath());
    }

    // One connection at 64 KiB/s: a download of some seconds.
    static void AddDripRoute(test_support::FaultServer& server, const std::string& path, std::uint64_t length,
                             std::uint32_t seed)
    {
        server.SetRoute(path,
                        test_support::Route()
                            .WithEntity(test_support::Entity().Length(length).Seed(seed))
                            .Then(test_support::Response().Range(test_support::RangeMode::kIgnore).Drip(64ULL * 1024)));
    }

    // A session bus of the test's own with a notification server (dunst) on it, and a monitor that
    // logs every call to the notification interface; every program run from now on uses the bus.
    void StartSessionBus()
    {
        const std::string address = "unix:path=" + home_.Join("bus");
        bus_ = test_support::SpawnLogged(
            {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address},
            home_.Join("dbus.log"));
        ASSERT_GT(bus_, 0);
        ASSERT_TRUE(test_support::WaitFor([&] { return Exists(home_.Join("bus")); }, 10s));
        const std::string display = "DISPLAY=" + desktop_.Display();
        const std::string bus = "DBUS_SESSION_BUS_ADDRESS=" + address;
        monitor_ = test_support::SpawnLogged(
            {"/usr/bin/env", bus, "/usr/bin/dbus-monitor", "--session", "interface='org.freedesktop.Notifications'"},
            home_.Join("monitor.log"));
        notices_ = test_support::SpawnLogged({"/usr/bin/env", display, bus, "/usr/bin/dunst"}, home_.Join("dunst.log"));
        ASSERT_GT(monitor_, 0);
        ASSERT_GT(notices_, 0);
        runner_.AddEnvironment(bus);
        // The notification server owns its name before any notice is sent.
        ASSERT_TRUE(test_support::WaitFor(
            [&]
            {
                return runner_
                           .Run({bus, "/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                 "string:org.freedesktop.Notifications"},
                                5s, "/usr/bin/env")
                           .out.find("boolean true") != std::string::npos;
            },
            20s));
    }
    // What the monitor saw of the notification interface so far.
    std::string Notices() { return test_support::Sandbox::ReadFile(home_.Join("monitor.log")); }

    void TearDown() override
    {
        for (pid_t* pid : {&notices_, &monitor_, &bus_})
            test_support::StopChild(*pid);
    }

    test_support::NginxServer nginx_{test_support::NginxOptions{std::uint64_t{96} * 1024}};
    Desktop desktop_;
    pid_t bus_ = -1;
    pid_t monitor_ = -1;
    pid_t notices_ = -1;
    test_support::Sandbox home_;
    e2e::ProgramRunner runner_;
    std::string window_;
    Point origin_{0, 0};
    std::string shots_;
};

TEST_F(WindowEndToEnd, LinkFromTheCommandLineDownloadsPausesResumesAndCloseSavesRecords)
{
    const std::string small = Deterministic(3 * 1024 * 1024 + 77, 11);
    nginx_.WriteFile("small.bin", small);
    nginx_.WriteFile("big.bin", Deterministic(std::size_t{24} * 1024 * 1024, 12));
    const std::string link = nginx_.HttpUrl("/small.bin");

    const pid_t app = StartWindow({link});
    ASSERT_FALSE(HasFailure());
    Shot("1-empty-with-launch-link");
    EXPECT_TRUE(Tasks().empty()) << "a launch link is only placed in the text area";

    // 下载 adds what the text area holds: the link from the command line.
    Click(kAddButton);
    ASSERT_TRUE(test_support::WaitFor([&] { return Tasks().size() == 1; }, 60s));
    const std::string first = Tasks()[0];
    EXPECT_EQ(Member(first, "url"), link);
    const std::string id1 = Member(first, "id");
    ASSERT_TRUE(test_support::WaitFor([&] { return StateOf(id1) == "done"; }, 30s)) << StateOf(id1);
    const std::string path1 = Member(runner_.Run({"--api", "get", "--id", id1}).out, "path");
    EXPECT_EQ(test_support::FileSha256Hex(path1), test_support::Sha256Hex(small));

    // A slow download typed into the text area, paused and resumed by double clicks on its row.
    Click(kUrlsArea);
    X({"type", "--delay", "40", nginx_.SlowUrl("/big.bin")});
    ASSERT_TRUE(test_support::WaitFor([&] { return FieldHolds(nginx_.SlowUrl("/big.bin")); }, 60s));
    Click(kAddButton);
    ASSERT_TRUE(test_support::WaitFor([&] { return Tasks().size() == 2; }, 60s));
    const std::string id2 = Member(Tasks()[1], "id");
    ASSERT_TRUE(test_support::WaitFor([&] { return StateOf(id2) == "downloading"; }, 60s))
        << runner_.Run({"--api", "get", "--id", id2}).out;
    // A double click acts on the state the row shows; on a busy machine the page may not show the
    // engine's latest yet, so a double click that found the row in its old state is given again.
    const auto double_click_until = [&](const auto& reached)
    {
        for (int attempt = 0; attempt < 6; ++attempt)
        {
            std::this_thread::sleep_for(700ms); // the page's next pull
            DoubleClick(Row(1));
            if (test_support::WaitFor(reached, 15s))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(double_click_until([&] { return StateOf(id2) == "paused"; })) << StateOf(id2);
    EXPECT_TRUE(double_click_until(
        [&]
        {
            const std::string s = StateOf(id2);
            return s == "downloading" || s == "probing" || s == "queued";
        }))
        << StateOf(id2);

    // The speed limit from the page reaches the engine.
    Click(kLimitInput);
    X({"key", "ctrl+a"});
    X({"type", "64"});
    ASSERT_TRUE(test_support::WaitFor([&] { return FieldHolds("64"); }, 60s));
    Click(kApplyLimit);
    EXPECT_TRUE(test_support::WaitFor([&] { return Member(Api({"status"}).out, "speedLimit") == "65536"; }, 60s));

    // A busy table in both themes.
    for (int i = 0; i < 5; ++i)
        Api({"add", "--url", nginx_.SlowUrl("/big.bin") + "?copy=" + std::to_string(i)});
    std::this_thread::sleep_for(2500ms);
    Shot("2-busy-dark");
    Click(kThemeToggle);
    std::this_thread::sleep_for(800ms);
    Shot("3-busy-light");
    Click(kThemeToggle);

    // 清空已完成, confirmed with Enter in the page's dialog, takes the finished task off the list and
    // keeps its file; 删除 on the selected last row, confirmed the same way, removes that task.
    Click(kClearDone);
    std::this_thread::sleep_for(500ms);
    X({"key", "Return"});
    ASSERT_TRUE(test_support::WaitFor([&] { return Tasks().size() == 6; }, 60s)) << Tasks().size();
    EXPECT_TRUE(Exists(path1));
    const std::string last = Member(Tasks().back(), "id");
    std::this_thread::sleep_for(1200ms); // the page's rows follow within a poll
    Click(Row(5));
    Click(kRemove);
    std::this_thread::sleep_for(500ms);
    X({"key", "Return"});
    ASSERT_TRUE(test_support::WaitFor([&] { return Tasks().size() == 5; }, 60s)) << Tasks().size();
    for (const auto& task : Tasks())
        EXPECT_NE(Member(task, "id"), last);

    // The close button ends the window through its close sequence; the engine goes on with the
    // downloads, and its own stop keeps records of the unfinished ones.
    const pid_t engine = EnginePid();
    Click(kCloseButton);
    EXPECT_EQ(runner_.WaitExit(app, 20s), 0) << "the window did not end cleanly";
    EXPECT_TRUE(StillRuns(engine)) << "the engine ended with the window while downloads ran";
    EXPECT_EQ(Member(Api({"status"}).out, "pid"), std::to_string(engine));
    Api({"quit"});
    EXPECT_EQ(runner_.WaitExit(engine, 20s), 0);
    EXPECT_TRUE(Exists(runner_.DownloadDir() + "/big.bin.bnw")) << "no record for the unfinished download";
    EXPECT_FALSE(Exists(path1 + ".bnw"));
}

TEST_F(WindowEndToEnd, TwelveHundredTasksPageIntoTheTable)
{
    nginx_.WriteFile("big.bin", Deterministic(std::size_t{4} * 1024 * 1024, 13));
    const pid_t app = StartWindow({});
    ASSERT_FALSE(HasFailure());
    std::vector<std::string> args = {"add"};
    for (int i = 0; i < 1200; ++i)
    {
        args.push_back("--url");
        args.push_back(nginx_.SlowUrl("/big.bin") + "?n=" + std::to_string(i));
    }
    Api(args);
    EXPECT_EQ(Member(Api({"status"}).out, "taskCount"), "1200");
    // Three pages per poll; a debug build under sanitizers needs a few cycles to lay out 1,200 rows.
    std::this_thread::sleep_for(6s);
    Shot("4-tasks-1200-top");
    MoveTo(Row(5));
    X({"click", "--repeat", "60", "--delay", "5", "5"}); // scroll the table down
    std::this_thread::sleep_for(1500ms);
    Shot("5-tasks-1200-scrolled");
    // A long table never squeezes the action row: 全部暂停 is where it stands over an empty table.
    Click(kPauseAll);
    EXPECT_TRUE(test_support::WaitFor(
        [&]
        {
            const std::string status = Api({"status"}).out;
            return Member(status, "active") == "0" && Member(status, "queued") == "0";
        },
        60s))
        << Api({"status"}).out;
    (void)EnginePid();
    Click(kCloseButton);
    EXPECT_EQ(runner_.WaitExit(app, 20s), 0);
}

// An engine started by hand (as the user unit starts it) with a task added by a script: the window
// opens onto it and acts on that task, closing the window leaves it downloading, a second launch
// comes back onto the same engine, and the download runs to its last byte after the window is gone.
TEST_F(WindowEndToEnd, OpensOntoARunningEngineComesBackToItAndLeavesItDownloading)
{
    test_support::FaultServer server;
    constexpr std::uint64_t kLength = 768ULL * 1024;
    AddDripRoute(server, "/drip.bin", kLength, 5);
    const pid_t engine = runner_.Start({"--headless"});
    ASSERT_GT(engine, 0);
    runner_.Track(engine);
    ASSERT_TRUE(test_support::WaitFor([&] { return Exists(runner_.SocketPath()); }, 20s));
    const Outcome add = Api({"add", "--url", server.Url("/drip.bin")});
    ASSERT_EQ(Member(add.out, "pid"), std::to_string(engine)) << add.out;
    const std::string id = Member(add.out, "id");
    ASSERT_TRUE(test_support::WaitFor([&] { return StateOf(id) == "downloading"; }, 20s)) << StateOf(id);

    // The window shows the script's task in its first row: a double click there pauses it.
    pid_t app = StartWindow({});
    ASSERT_FALSE(HasFailure());
    Shot("6-onto-a-running-engine");
    DoubleClick(Row(0));
    ASSERT_TRUE(test_support::WaitFor([&] { return StateOf(id) == "paused"; }, 10s)) << StateOf(id);
    Click(kCloseButton);
    ASSERT_EQ(runner_.WaitExit(app, 20s), 0) << "the window did not end cleanly";
    EXPECT_TRUE(StillRuns(engine));

    // Launched again, the window is back on the same engine: the same row resumes the same task.
    app = StartWindow({});
    ASSERT_FALSE(HasFailure());
    std::this_thread::sleep_for(700ms);
    DoubleClick(Row(0));
    ASSERT_TRUE(test_support::WaitFor([&] { return StateOf(id) == "downloading"; }, 10s)) << StateOf(id);
    Click(kCloseButton);
    ASSERT_EQ(runner_.WaitExit(app, 20s), 0) << "the window did not end cleanly";

    // Without a window the download goes on to its last byte; the engine started by hand stays.
    ASSERT_TRUE(test_support::WaitFor([&] { return StateOf(id) != "downloading"; }, 120s)) << StateOf(id);
    const Outcome done = Api({"get", "--id", id});
    ASSERT_EQ(Member(done.out, "stateName"), "done") << done.out;
    EXPECT_EQ(Member(done.out, "pid"), std::to_string(engine));
    EXPECT_EQ(test_support::FileSha256Hex(Member(done.out, "path")), test_support::PatternSha256(5, kLength));
    Api({"quit"});
    EXPECT_EQ(runner_.WaitExit(engine, 20s), 0);
}

// The window starts an engine for itself when none runs. Closed while a download runs, the window
// leaves that engine downloading to the last byte, after which it ends; closed with nothing running,
// the engine ends with it.
TEST_F(WindowEndToEnd, AnEngineTheWindowStartedEndsWithItOnceNothingRuns)
{
    test_support::FaultServer server;
    constexpr std::uint64_t kLength = 512ULL * 1024;
    AddDripRoute(server, "/drip.bin", kLength, 6);
    EXPECT_FALSE(Exists(runner_.SocketPath()));

    pid_t app = StartWindow({});
    ASSERT_FALSE(HasFailure());
    const pid_t engine = EnginePid();
    ASSERT_GT(engine, 0);
    const Outcome add = Api({"add", "--url", server.Url("/drip.bin")});
    ASSERT_EQ(Member(add.out, "pid"), std::to_string(engine)) << add.out;
    const std::string id = Member(add.out, "id");
    ASSERT_TRUE(test_support::WaitFor([&] { return StateOf(id) == "downloading"; }, 20s)) << StateOf(id);
    Click(kCloseButton);
    ASSERT_EQ(runner_.WaitExit(app, 20s), 0) << "the window did not end cleanly";

    // Watched through the file system: this engine ends as soon as its download has.
    const std::string path = runner_.DownloadDir() + "/drip.bin";
    ASSERT_TRUE(test_support::WaitFor(
        [&]
        {
            return !StillRuns(engine) ||
                   (Exists(path) && !Exists(path + ".bnw") && std::filesystem::file_size(path) == kLength);
        },
        120s));
    EXPECT_EQ(test_support::FileSha256Hex(path), test_support::PatternSha256(6, kLength));
    EXPECT_TRUE(EndsCleanly(engine, 30s)) << "the window's engine stayed after its download";

    // Nothing running: the window's next engine ends with the window.
    app = StartWindow({});
    ASSERT_FALSE(HasFailure());
    const pid_t second = EnginePid();
    ASSERT_GT(second, 0);
    EXPECT_NE(second, engine);
    Click(kCloseButton);
    ASSERT_EQ(runner_.WaitExit(app, 20s), 0) << "the window did not end cleanly";
    EXPECT_TRUE(EndsCleanly(second, 30s)) << "the window's engine outlived it with nothing to do";
}

// ---- every way out of the engine keeps every record -----------------------------------------

// The page's 退出: the title bar menu, then its item (both drawn by the page).
constexpr Point kMenuButton{658, 29};
constexpr Point kMenuQuit{585, 63};
constexpr Point kConfirmQuit{652, 363};

enum class Way
{
    kApiQuit,
    kSigterm,
    kSigint,
    kIdleExit,     // an engine an API call started, idle with paused tasks only
    kWindowQuit,   // the window's 退出, confirmed while a download runs
    kWindowClosed, // the window closed with nothing running, over the engine it started
};

struct StopCase
{
    Way way;
    const char* name;
};

// Names the case in test listings (ctest shows the parameter).
[[maybe_unused]] void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class EngineStop : public WindowEndToEnd, public ::testing::WithParamInterface<StopCase>
{
protected:
    struct Task
    {
        std::string name;
        std::uint32_t seed;
        bool keep_running; // left downloading when the way allows it
        std::string id;
        std::uint64_t done = 0; // bytes counted before the stop
    };

    static constexpr std::uint64_t kLength = 3ULL * 1024 * 1024;

    void Serve(bool slow)
    {
        for (const Task& task : tasks_)
        {
            test_support::Response response;
            if (slow)
                response.Drip(64ULL * 1024);
            server_.SetRoute(
                "/" + task.name,
                test_support::Route()
                    .WithEntity(test_support::Entity().Length(kLength).Seed(task.seed).Etag("\"" + task.name + "\""))
                    .Then(response));
        }
    }

    std::uint64_t DoneOf(const std::string& id)
    {
        return std::stoull("0" + Member(runner_.Run({"--api", "get", "--id", id}).out, "done"));
    }

    test_support::FaultServer server_;
    std::vector<Task> tasks_{
        {"paused-a.bin", 21, false, {}}, {"paused-b.bin", 22, false, {}}, {"running-c.bin", 23, true, {}}};
};

// Each way out, with paused partial downloads (and a running one where the way allows it): the
// process ends cleanly, every unfinished download has its record counting at least every byte the
// engine reported, a new engine restores each one with the bytes its record counts, and finishes
// each byte-exact from there (a record that counted bytes not on disk would leave a hole).
TEST_P(EngineStop, EveryWayOutSavesEveryRecord)
{
    const Way way = GetParam().way;
    const bool window = way == Way::kWindowQuit || way == Way::kWindowClosed;
    const bool running_allowed = way != Way::kIdleExit && way != Way::kWindowClosed;
    Serve(true);

    pid_t app = -1;
    pid_t engine = -1;
    if (window)
    {
        app = StartWindow({});
        ASSERT_FALSE(HasFailure());
        engine = EnginePid();
    }
    else if (way == Way::kIdleExit)
        runner_.AddEnvironment("BRENNOWAY_IDLE_EXIT_MS=2000");
    else
    {
        engine = runner_.Start({"--headless"});
        ASSERT_GT(engine, 0);
        runner_.Track(engine);
        ASSERT_TRUE(test_support::WaitFor([&] { return Exists(runner_.SocketPath()); }, 20s));
    }

    for (Task& task : tasks_)
    {
        const Outcome add = Api({"add", "--url", server_.Url("/" + task.name)});
        task.id = Member(add.out, "id");
        ASSERT_FALSE(task.id.empty()) << add.out;
        if (engine <= 0)
        {
            engine = static_cast<pid_t>(std::stol("0" + Member(add.out, "pid")));
            ASSERT_GT(engine, 0) << add.out;
            runner_.Track(engine);
        }
    }
    for (Task& task : tasks_)
    {
        ASSERT_TRUE(test_support::WaitFor([&] { return DoneOf(task.id) > 0; }, 60s)) << task.name;
        if (task.keep_running && running_allowed)
            continue;
        Api({"pause", "--id", task.id});
        ASSERT_TRUE(test_support::WaitFor([&] { return StateOf(task.id) == "paused"; }, 30s)) << StateOf(task.id);
    }
    for (Task& task : tasks_)
        task.done = DoneOf(task.id);

    switch (way)
    {
    case Way::kApiQuit:
        Api({"quit"});
        break;
    case Way::kSigterm:
        ::kill(engine, SIGTERM);
        break;
    case Way::kSigint:
        ::kill(engine, SIGINT);
        break;
    case Way::kIdleExit:
        break;
    case Way::kWindowQuit:
        Click(kMenuButton);
        Click(kMenuQuit);
        // A download runs: the confirmation comes first (its 退出 button is the blue one), and
        // until it is answered the engine goes on.
        EXPECT_TRUE(test_support::WaitFor([&] { return Bluish(PixelAt(kConfirmQuit)); }, 30s)) << "no confirmation";
        Shot("quit-confirmation");
        EXPECT_TRUE(StillRuns(engine));
        X({"key", "Return"});
        break;
    case Way::kWindowClosed:
        Click(kCloseButton);
        break;
    }
    if (window)
    {
        EXPECT_EQ(runner_.WaitExit(app, 30s), 0) << "the window did not end cleanly";
        EXPECT_TRUE(EndsCleanly(engine, 60s)) << "the engine did not end cleanly";
    }
    else
        EXPECT_EQ(runner_.WaitExit(engine, 60s), 0) << "the engine did not end cleanly";
    EXPECT_FALSE(Exists(runner_.SocketPath()));
    std::vector<std::uint64_t> recorded;
    for (const Task& task : tasks_)
    {
        const std::string record = runner_.DownloadDir() + "/" + task.name + ".bnw";
        ASSERT_TRUE(Exists(record)) << task.name;
        std::smatch m;
        const std::string text = test_support::Sandbox::ReadFile(record);
        ASSERT_TRUE(std::regex_search(text, m, std::regex("\ndone=([0-9]+)\n"))) << text;
        recorded.push_back(std::stoull(m[1].str()));
        // A pause ends with the last block its connections were writing: counted, then saved.
        EXPECT_GE(recorded.back(), task.done) << task.name << ": the record lost bytes the engine had counted";
    }

    // Read back by a new engine: each task as it was left, then finished from its record.
    Serve(false);
    const pid_t again = runner_.Start({"--headless"});
    ASSERT_GT(again, 0);
    runner_.Track(again);
    ASSERT_TRUE(test_support::WaitFor([&] { return Exists(runner_.SocketPath()); }, 20s));
    const std::vector<std::string> listed = Tasks();
    ASSERT_EQ(listed.size(), tasks_.size());
    std::vector<std::string> restored_ids;
    for (const Task& task : tasks_)
    {
        const auto it = std::find_if(listed.begin(), listed.end(),
                                     [&](const std::string& t) { return Member(t, "name") == task.name; });
        ASSERT_NE(it, listed.end()) << task.name;
        EXPECT_EQ(Member(*it, "stateName"), "paused") << *it;
        EXPECT_EQ(std::stoull("0" + Member(*it, "done")), recorded[static_cast<std::size_t>(&task - tasks_.data())])
            << task.name;
        restored_ids.push_back(Member(*it, "id"));
    }
    Api({"resumeAll"});
    for (std::size_t i = 0; i < tasks_.size(); ++i)
    {
        ASSERT_TRUE(test_support::WaitFor([&] { return StateOf(restored_ids[i]) == "done"; }, 120s))
            << tasks_[i].name << ": " << StateOf(restored_ids[i]);
        EXPECT_EQ(test_support::FileSha256Hex(runner_.DownloadDir() + "/" + tasks_[i].name),
                  test_support::PatternSha256(tasks_[i].seed, kLength))
            << tasks_[i].name;
    }
    Api({"quit"});
    EXPECT_EQ(runner_.WaitExit(again, 30s), 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, EngineStop,
                         ::testing::Values(StopCase{Way::kApiQuit, "ApiQuit"}, StopCase{Way::kSigterm, "Sigterm"},
                                           StopCase{Way::kSigint, "Sigint"}, StopCase{Way::kIdleExit, "IdleExit"},
                                           StopCase{Way::kWindowQuit, "WindowQuit"},
                                           StopCase{Way::kWindowClosed, "WindowClosed"}),
                         [](const ::testing::TestParamInfo<StopCase>& param) { return std::string(param.param.name); });

// ---- the desktop: no window for a script, notices, the settings overlay ---------------------

// An API call with nothing running, on a desktop (a display, a window manager, a session bus with
// a notification server): the engine it starts is headless, loads no window library, and no
// window appears.
TEST_F(WindowEndToEnd, AnApiCallOnADesktopStartsNoWindow)
{
    StartSessionBus();
    ASSERT_FALSE(HasFailure());
    const Outcome status = Api({"status"});
    const pid_t engine = static_cast<pid_t>(std::stol("0" + Member(status.out, "pid")));
    ASSERT_GT(engine, 0) << status.out;
    runner_.Track(engine);
    std::string cmdline = test_support::Sandbox::ReadFile("/proc/" + std::to_string(engine) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_NE(cmdline.find("--headless --on-demand"), std::string::npos) << cmdline;
    const std::string maps = test_support::Sandbox::ReadFile("/proc/" + std::to_string(engine) + "/maps");
    EXPECT_EQ(maps.find("libbrennoway-host"), std::string::npos);
    EXPECT_EQ(maps.find("libgtk-3"), std::string::npos);
    EXPECT_EQ(maps.find("libwebkit2gtk"), std::string::npos);
    const Outcome windows = runner_.Run({"search", "--name", "Brennoway"}, 10s, "/usr/bin/xdotool");
    EXPECT_EQ(windows.out, "") << "a window appeared";
    Api({"quit"});
    EXPECT_EQ(runner_.WaitExit(engine, 20s), 0);
}

// From outside: the engine tells the desktop's notification server of a finished and of a failed
// download, by their names.
TEST_F(WindowEndToEnd, TheDesktopIsToldOfAFinishedAndAFailedDownload)
{
    StartSessionBus();
    ASSERT_FALSE(HasFailure());
    nginx_.WriteFile("told-ok.bin", Deterministic(std::size_t{256} * 1024, 31));
    const pid_t engine = runner_.Start({"--headless"});
    ASSERT_GT(engine, 0);
    runner_.Track(engine);
    ASSERT_TRUE(test_support::WaitFor([&] { return Exists(runner_.SocketPath()); }, 20s));
    const std::string ok = Member(Api({"add", "--url", nginx_.HttpUrl("/told-ok.bin")}).out, "id");
    const std::string bad = Member(Api({"add", "--url", nginx_.HttpUrl("/told-missing.bin")}).out, "id");
    ASSERT_TRUE(test_support::WaitFor([&] { return StateOf(ok) == "done"; }, 60s)) << StateOf(ok);
    ASSERT_TRUE(test_support::WaitFor([&] { return StateOf(bad) == "error"; }, 60s)) << StateOf(bad);
    EXPECT_TRUE(
        test_support::WaitFor([&] { return Notices().find("下载完成：told-ok.bin") != std::string::npos; }, 30s))
        << Notices();
    EXPECT_TRUE(
        test_support::WaitFor([&] { return Notices().find("下载失败：told-missing.bin") != std::string::npos; }, 30s))
        << Notices();
    Api({"quit"});
    EXPECT_EQ(runner_.WaitExit(engine, 20s), 0);
}

// The settings overlay shows the engine's settings and changes them through the engine: a field,
// the notice switch, the folder through the desktop's folder chooser; its 退出 with nothing running
// ends the window and the engine (one started by hand) at once.
TEST_F(WindowEndToEnd, TheSettingsOverlayShowsAndChangesTheEnginesSettings)
{
    constexpr Point kSettingsButton{706, 29};
    constexpr Point kLimitField{630, 152};
    constexpr Point kMaxActiveField{630, 209};
    constexpr Point kChooseFolder{653, 274};
    constexpr Point kNotifySwitch{669, 341};
    constexpr Point kQuitButton{659, 398};
    StartSessionBus();
    ASSERT_FALSE(HasFailure());
    // The folder chooser keeps its own settings in memory, not in a desktop database of the machine.
    runner_.AddEnvironment("GSETTINGS_BACKEND=memory");
    const pid_t engine = runner_.Start({"--headless"});
    ASSERT_GT(engine, 0);
    runner_.Track(engine);
    ASSERT_TRUE(test_support::WaitFor([&] { return Exists(runner_.SocketPath()); }, 20s));
    Api({"config", "set", "--max-active", "7"});

    const pid_t app = StartWindow({});
    ASSERT_FALSE(HasFailure());
    Click(kSettingsButton);
    Click(kMaxActiveField);
    ASSERT_TRUE(test_support::WaitFor([&] { return FieldHolds("7"); }, 30s)) << "the overlay does not show 7";
    Shot("settings-overlay");
    const auto config = [&](const std::string& key) { return Member(Api({"config", "get"}).out, key); };

    X({"key", "ctrl+a"});
    X({"type", "4"});
    ASSERT_TRUE(test_support::WaitFor([&] { return FieldHolds("4"); }, 30s));
    X({"key", "Tab"});
    EXPECT_TRUE(test_support::WaitFor([&] { return config("maxActive") == "4"; }, 30s)) << config("maxActive");

    Click(kLimitField);
    X({"key", "ctrl+a"});
    X({"type", "32"});
    ASSERT_TRUE(test_support::WaitFor([&] { return FieldHolds("32"); }, 30s));
    X({"key", "Tab"});
    EXPECT_TRUE(test_support::WaitFor([&] { return config("speedLimit") == "32768"; }, 30s)) << config("speedLimit");

    Click(kNotifySwitch);
    EXPECT_TRUE(test_support::WaitFor([&] { return config("notify") == "false"; }, 30s));

    const std::string folder = home_.Join("chosen");
    std::filesystem::create_directories(folder);
    Click(kChooseFolder);
    ASSERT_TRUE(test_support::WaitFor(
        [&] {
            return runner_.Run({"search", "--onlyvisible", "--name", "选择下载目录"}, 5s, "/usr/bin/xdotool")
                       .exit_code == 0;
        },
        30s))
        << "no folder chooser";
    X({"key", "ctrl+l"});
    X({"type", "--delay", "20", folder});
    X({"key", "Return"});
    EXPECT_TRUE(test_support::WaitFor([&] { return config("downloadDir") == folder; }, 30s)) << config("downloadDir");
    std::this_thread::sleep_for(500ms); // the chooser gone, the overlay has its reply
    Shot("settings-changed");

    // 退出 with nothing running: no question; the window and the engine end.
    Click(kQuitButton);
    EXPECT_EQ(runner_.WaitExit(app, 30s), 0) << "the window did not end cleanly";
    EXPECT_EQ(runner_.WaitExit(engine, 30s), 0) << "the engine did not end cleanly";
}

// SIGTERM while the folder chooser is open (a loop of its own inside the window's) still ends the
// window cleanly: the chooser goes first, as canceled.
TEST_F(WindowEndToEnd, ASignalEndsTheWindowWhileItsFolderChooserIsOpen)
{
    StartSessionBus();
    ASSERT_FALSE(HasFailure());
    runner_.AddEnvironment("GSETTINGS_BACKEND=memory");
    const pid_t app = StartWindow({});
    ASSERT_FALSE(HasFailure());
    const pid_t engine = EnginePid();
    Click({706, 29});  // the settings panel
    Click({653, 274}); // 选择…
    ASSERT_TRUE(test_support::WaitFor(
        [&] {
            return runner_.Run({"search", "--onlyvisible", "--name", "选择下载目录"}, 5s, "/usr/bin/xdotool")
                       .exit_code == 0;
        },
        30s))
        << "no folder chooser";
    ::kill(app, SIGTERM);
    EXPECT_EQ(runner_.WaitExit(app, 30s), 0) << "the window did not end with its chooser open";
    EXPECT_TRUE(EndsCleanly(engine, 30s));
}

// What a new desktop user reaches for: two links from the command line become two tasks after 下载;
// Enter adds what is typed; a link the list holds is refused, a finished one asked about first; a
// failed row keeps its name and link; the row menu pauses; Ctrl+A and Delete, confirmed, empty the
// list. Screenshots of both palettes at the default and the smallest size go to the shots folder.
TEST_F(WindowEndToEnd, LaunchLinksKeysTheRowMenuAndRepeatedLinks)
{
    nginx_.WriteFile("one.bin", Deterministic(std::size_t{200} * 1024, 21));
    nginx_.WriteFile("two.bin", Deterministic(std::size_t{300} * 1024, 22));
    nginx_.WriteFile("slow.bin", Deterministic(std::size_t{24} * 1024 * 1024, 23));
    const std::string one = nginx_.HttpUrl("/one.bin");
    const std::string two = nginx_.HttpUrl("/two.bin");
    const std::string slow = nginx_.SlowUrl("/slow.bin");

    const pid_t app = StartWindow({one, two});
    ASSERT_FALSE(HasFailure());
    Click(kAddButton);
    ASSERT_TRUE(test_support::WaitFor([&] { return Tasks().size() == 2; }, 60s)) << Tasks().size();
    EXPECT_EQ(Member(Tasks()[0], "url"), one);
    EXPECT_EQ(Member(Tasks()[1], "url"), two);
    const std::string id1 = Member(Tasks()[0], "id");
    ASSERT_TRUE(test_support::WaitFor([&] { return StateOf(id1) == "done"; }, 60s)) << StateOf(id1);

    // Typed and added with Enter; the same link again is refused while its task runs.
    Click(kUrlsArea);
    X({"type", "--delay", "30", slow});
    ASSERT_TRUE(test_support::WaitFor([&] { return FieldHolds(slow); }, 60s));
    X({"key", "Return"});
    ASSERT_TRUE(test_support::WaitFor([&] { return Tasks().size() == 3; }, 60s)) << Tasks().size();
    Click(kUrlsArea);
    X({"type", "--delay", "30", slow});
    ASSERT_TRUE(test_support::WaitFor([&] { return FieldHolds(slow); }, 60s));
    X({"key", "Return"});
    std::this_thread::sleep_for(1500ms);
    Shot("1-repeated-link-refused");
    EXPECT_EQ(Tasks().size(), 3U) << "a link the list holds was added again";

    // A finished link: the page asks first; Escape declines, and nothing is added.
    Click(kUrlsArea);
    X({"key", "ctrl+a", "BackSpace"});
    X({"type", "--delay", "30", one});
    ASSERT_TRUE(test_support::WaitFor([&] { return FieldHolds(one); }, 60s));
    X({"key", "Return"});
    std::this_thread::sleep_for(1500ms);
    Shot("2-finished-link-asks");
    X({"key", "Escape"});
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(Tasks().size(), 3U);

    // A link the server does not have fails; its row keeps a name and shows the link.
    Api({"add", "--url", nginx_.HttpUrl("/missing/gone%20file.bin")});
    ASSERT_TRUE(test_support::WaitFor(
        [&] { return Tasks().size() == 4 && StateOf(Member(Tasks()[3], "id")) == "error"; }, 60s));
    std::this_thread::sleep_for(1200ms);
    Click(Row(3));
    std::this_thread::sleep_for(600ms);
    Shot("3-failed-row-dark");

    // The row menu on the running download pauses it.
    const std::string id3 = Member(Tasks()[2], "id");
    ASSERT_TRUE(test_support::WaitFor([&] { return StateOf(id3) == "downloading"; }, 60s)) << StateOf(id3);
    MoveTo(Row(2));
    X({"click", "3"});
    std::this_thread::sleep_for(600ms);
    Shot("4-row-menu");
    Click({Row(2).x + 30, Row(2).y + 18});
    EXPECT_TRUE(test_support::WaitFor([&] { return StateOf(id3) == "paused"; }, 60s)) << StateOf(id3);

    // Both palettes at the default and at the smallest size.
    Click(kThemeToggle);
    std::this_thread::sleep_for(800ms);
    Shot("5-default-light");
    X({"windowsize", "--sync", window_, "720", "520"});
    std::this_thread::sleep_for(1500ms);
    Shot("6-smallest-light");
    // Where the toggle sits at this width: the title bar keeps its buttons at the right edge.
    Click({kThemeToggle.x - 260, kThemeToggle.y});
    std::this_thread::sleep_for(800ms);
    Shot("7-smallest-dark");
    X({"windowsize", "--sync", window_, "980", "640"});
    std::this_thread::sleep_for(1500ms);
    Shot("8-default-dark");

    // Ctrl+A selects every row, Delete asks, Enter confirms: the list is empty.
    Click(Row(0));
    X({"key", "ctrl+a"});
    X({"key", "Delete"});
    std::this_thread::sleep_for(600ms);
    Shot("9-delete-asks");
    X({"key", "Return"});
    EXPECT_TRUE(test_support::WaitFor([&] { return Tasks().empty(); }, 60s)) << Tasks().size();

    // A second launch with two links hands them to this window, one a line: 下载 makes two tasks.
    EXPECT_EQ(runner_.Run({one, two}).exit_code, 0);
    std::this_thread::sleep_for(800ms);
    Shot("10-forwarded-links");
    Click(kAddButton);
    ASSERT_TRUE(test_support::WaitFor([&] { return Tasks().size() == 2; }, 60s)) << Tasks().size();
    EXPECT_EQ(Member(Tasks()[0], "url"), one);
    EXPECT_EQ(Member(Tasks()[1], "url"), two);
    ASSERT_TRUE(test_support::WaitFor([&] { return StateOf(Member(Tasks()[1], "id")) == "done"; }, 60s));

    // With nothing left to run, the engine the window started ends with it.
    Click(kCloseButton);
    EXPECT_EQ(runner_.WaitExit(app, 20s), 0);
}

// Under a Chinese locale with no input method running, GTK would pick its XIM module and the page
// would stop repainting once the text box has focus. The window chooses the simple context then: the
// box shows what is typed, and 下载 adds it.
TEST_F(WindowEndToEnd, UnderAChineseLocaleWithNoInputMethodTheBoxShowsWhatIsTyped)
{
    // The locale made in the test's own folder, so the machine's list of locales does not matter.
    const std::string locales = home_.Join("locales");
    std::filesystem::create_directories(locales);
    const Outcome made =
        runner_.Run({"-i", "zh_CN", "-f", "UTF-8", locales + "/zh_CN.UTF-8"}, 120s, "/usr/bin/localedef");
    ASSERT_TRUE(std::filesystem::exists(locales + "/zh_CN.UTF-8/LC_CTYPE")) << made.out << made.err;
    runner_.AddEnvironment("LOCPATH=" + locales);
    runner_.AddEnvironment("LC_ALL=zh_CN.UTF-8");
    runner_.AddEnvironment("LANG=zh_CN.UTF-8");
    runner_.AddEnvironment("GTK_IM_MODULE=");
    runner_.AddEnvironment("XMODIFIERS=");

    const pid_t app = StartWindow({});
    ASSERT_FALSE(HasFailure());
    const auto box = [&]
    {
        return runner_
            .Run({"-window", window_, "-crop", "600x40+40+76", "-format", "%#", "info:"}, 10s, "/usr/bin/import")
            .out;
    };
    Click(kUrlsArea);
    std::this_thread::sleep_for(800ms);
    const std::string focused = box();
    const std::string link = "http://127.0.0.1:9/typed.bin";
    X({"type", "--delay", "40", link});
    EXPECT_TRUE(test_support::WaitFor([&] { return box() != focused; }, 30s)) << "the box was not repainted";
    Shot("typed-under-zh-CN");
    Click(kAddButton);
    EXPECT_TRUE(test_support::WaitFor([&] { return Tasks().size() == 1; }, 60s));
    if (!Tasks().empty())
    {
        EXPECT_EQ(Member(Tasks()[0], "url"), link);
    }
    Click(kCloseButton);
    EXPECT_EQ(runner_.WaitExit(app, 20s), 0);
    // The engine the window started may still be trying the link; it goes with the test.
    (void)runner_.Run({"--api", "quit", "--no-launch"});
}

} // namespace

/*
 * Runs each test's programs inside a private X session. The constructor starts Xvfb, reads back
 * through a pipe the display number it picked, then starts openbox and waits until it claims the
 * root window. Start, Capture and Wait spawn processes in their own process groups with the
 * sandboxed environment from Environment, send their output to log or scratch files, and reap
 * them. VisibleWindows, WindowGeometry and Screenshot parse what xdotool, import and convert
 * print. display_ is left empty on any setup failure, which makes Ready() false; the destructor
 * kills recorded programs, then openbox, then Xvfb.
 */
#include "tests/host/window_fixture.h"

#include "tests/support/wait_for.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace window_test
{
namespace
{

// Builds the null-terminated char* array posix_spawn expects; the pointers borrow from items,
// which must outlive the returned vector.
std::vector<char*> CStrings(const std::vector<std::string>& items)
{
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (const std::string& s : items)
        out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd, int err_fd)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so a tool that reads input sees end of file at once instead of
    // waiting.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that a test that fails half-way can end it with everything it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's process group id equal its pid, which Stop's kill(-pid) relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    auto args = CStrings(argv);
    auto envp = CStrings(env);
    pid_t pid = -1;
    // Any nonzero error return is normalized to -1, so callers only test pid <= 0.
    if (posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return pid;
}

void Stop(pid_t pid)
{
    // A pid of -1 from a failed spawn would make kill(-pid) target pid 1, and 0 would target this
    // process's own group.
    if (pid <= 0)
        return;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

} // namespace

XSession::XSession()
{
    int fds[2];
    // Without the pipe the session stays unready, since display_ is still empty.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    const std::string fd_text = std::to_string(fds[1]);
    // The write end must survive the exec; it is the one descriptor Xvfb writes its display to.
    ::fcntl(fds[1], F_SETFD, 0);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // -displayfd makes Xvfb pick a free display and write its number, ended by a newline, to that
    // descriptor; -noreset keeps the server up when its last client disconnects.
    xvfb_ = Spawn({"Xvfb", "-displayfd", fd_text, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
                  {"PATH=/usr/bin:/bin"}, null_fd, null_fd);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reads one byte per round until a newline, end of file, a read error or the 10 s deadline;
    // each poll waits at most 200 ms so the deadline is rechecked. The parent's write end is
    // already closed, so if Xvfb dies the read returns 0 and the loop ends. Example: Xvfb writing
    // "5\n" gives number "5" and display_ ":5".
    while (std::chrono::steady_clock::now() < deadline && ::poll(&p, 1, 200) >= 0)
    {
        char c = 0;
        if ((p.revents & (POLLIN | POLLHUP)) == 0)
            continue;
        if (::read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number.push_back(c);
    }
    ::close(fds[0]);
    // Without a number or a running Xvfb the session stays unready; Xvfb, if spawned, is still
    // killed by the destructor.
    if (number.empty() || xvfb_ <= 0)
    {
        ::close(null_fd);
        return;
    }
    display_ = ":" + number;
    // openbox runs with only PATH, DISPLAY and the sandbox HOME, not the test's own environment.
    wm_ = Spawn({"openbox"}, {"PATH=/usr/bin:/bin", "DISPLAY=" + display_, "HOME=" + home_.Path()}, null_fd, null_fd);
    ::close(null_fd);
    // Maximise and the focus rules need the window manager in charge before the window maps.
    const bool wm_ready = test_support::WaitFor(
        [&] {
            // An EWMH window manager announces itself through this root property; xprop prints
            // "window id" only once it is set.
            return Capture({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
        },
        std::chrono::seconds(10));
    // An empty display_ makes Ready() false, so the tests skip.
    if (!wm_ready)
        display_.clear();
    ::mkdir(kScreenshots.c_str(), 0755);
}

XSession::~XSession()
{
    // Programs a test left running are killed before the window manager and X server they use.
    for (pid_t pid : started_)
        Stop(pid);
    Stop(wm_);
    Stop(xvfb_);
}

std::vector<std::string> XSession::Environment(bool with_display) const
{
    const std::string home = home_.Path();
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + home,
        "XDG_RUNTIME_DIR=" + runtime_.Path(),
        "XDG_CONFIG_HOME=" + home + "/config",
        "XDG_DATA_HOME=" + home + "/data",
        "XDG_CACHE_HOME=" + home + "/cache",
        "BRENNOWAY_DOWNLOAD_DIR=" + home + "/downloads",
        "NO_AT_BRIDGE=1",
    };
    env.insert(env.end(), locale_.begin(), locale_.end());
    // With false, a program is started with no DISPLAY in its environment.
    if (with_display)
        env.push_back("DISPLAY=" + display_);
    // A sanitizer build's programs report (and suppress) as the test itself was told to.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    {
        if (const char* value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

pid_t XSession::Start(const std::vector<std::string>& argv, const std::string& name, bool with_display)
{
    // Truncation means Output and Errors show only this run; reusing a name overwrites the earlier
    // logs.
    const int out = ::open(logs_.Join(name + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(logs_.Join(name + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = Spawn(argv, Environment(with_display), out, err);
    ::close(out);
    ::close(err);
    // Only spawned processes are recorded, so the destructor kills any a test never waited for.
    if (pid > 0)
        started_.push_back(pid);
    return pid;
}

std::string XSession::Output(const std::string& name) const
{
    return test_support::Sandbox::ReadFile(logs_.Join(name + ".out"));
}

std::string XSession::Errors(const std::string& name) const
{
    return test_support::Sandbox::ReadFile(logs_.Join(name + ".err"));
}

int XSession::Wait(pid_t pid, std::chrono::milliseconds budget)
{
    int status = 0;
    // Polls waitpid without blocking until the child is reaped or the budget runs out.
    const bool ended = test_support::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, budget);
    if (!ended)
        return -1; // the destructor kills it
    // A reaped pid is dropped so the destructor never signals that number after it may belong to
    // another process.
    std::erase(started_, pid);
    // Example: exit(3) gives 3; death by SIGTERM (15) gives 128 + 15 = 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string XSession::Capture(const std::vector<std::string>& argv, bool with_display) const
{
    // Output goes to a file in a fresh Sandbox rather than a pipe, so a tool that prints a lot
    // cannot block on a full pipe while this waits.
    test_support::Sandbox scratch;
    const std::string path = scratch.Join("out");
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::vector<std::string> env = Environment(with_display);
    const pid_t pid = Spawn(argv, env, out, null_fd);
    ::close(out);
    ::close(null_fd);
    if (pid <= 0)
        return {};
    int status = 0;
    // A tool still running after 20 s is killed, and whatever it wrote so far is returned.
    if (!test_support::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20)))
        Stop(pid);
    return test_support::Sandbox::ReadFile(path);
}

std::vector<std::string> XSession::VisibleWindows(const std::string& class_name) const
{
    // xdotool treats the class name as a regular expression; the anchors make it match the whole
    // name only.
    std::istringstream in(Capture({"xdotool", "search", "--onlyvisible", "--classname", "^" + class_name + "$"}));
    std::vector<std::string> ids;
    for (std::string line; std::getline(in, line);)
    {
        if (!line.empty())
            ids.push_back(line);
    }
    return ids;
}

Geometry XSession::WindowGeometry(const std::string& id) const
{
    // --shell prints KEY=value lines; other keys are ignored and a missing key leaves its field 0.
    std::istringstream in(Capture({"xdotool", "getwindowgeometry", "--shell", id}));
    Geometry g;
    for (std::string line; std::getline(in, line);)
    {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        // atoi yields 0 for text that is not a number.
        const int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X")
            g.x = value;
        else if (key == "Y")
            g.y = value;
        else if (key == "WIDTH")
            g.width = value;
        else if (key == "HEIGHT")
            g.height = value;
    }
    return g;
}

Pixel XSession::Screenshot(const std::string& id, const std::string& file_name, int x, int y) const
{
    const std::string path = kScreenshots + "/" + file_name;
    (void)Capture({"import", "-window", id, path});
    std::cout << "Window screenshots: " << kScreenshots << " (" << file_name << ")" << std::endl;
    // Plain PPM: "P6 <w> <h> <max>\n" then RGB bytes.
    const std::string ppm = Capture({"convert", path, "-depth", "8", "ppm:-"});
    std::istringstream in(ppm);
    std::string magic;
    int w = 0, h = 0, max = 0;
    in >> magic >> w >> h >> max;
    // Skips the single whitespace byte after the maximum value, so tellg points at the first pixel
    // byte.
    in.get();
    const std::size_t header = static_cast<std::size_t>(in.tellg());
    Pixel p;
    // A failed conversion or a point outside the picture returns the default pixel, every channel
    // -1.
    if (magic != "P6" || x < 0 || y < 0 || x >= w || y >= h)
        return p;
    // Three bytes per pixel, row-major. Example: w = 640 at (10, 2) gives header + (2 * 640 + 10)
    // * 3 = header + 3870.
    const std::size_t at =
        header + (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3;
    // A truncated picture also yields the -1 pixel instead of reading past the string.
    if (at + 2 >= ppm.size())
        return p;
    p.r = static_cast<unsigned char>(ppm[at]);
    p.g = static_cast<unsigned char>(ppm[at + 1]);
    p.b = static_cast<unsigned char>(ppm[at + 2]);
    return p;
}

} // namespace window_test

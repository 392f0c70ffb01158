/*
 * Starts one Xvfb per test process on a display it picks itself, learns the display number through
 * a pipe and exports it as DISPLAY before GTK is initialised. EnsureDisplay does this only on its
 * first call and hands the cached outcome and reason to every later caller. RunUntil and Pump
 * drive the default GLib main context from the calling thread. ResidentBytes reads this process's
 * resident size, and the exported suppression list keeps LeakSanitizer from reporting the graphics
 * libraries' lifetime allocations.
 */
#include "tests/host/gtk_display.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace host::test
{
namespace
{

// Pid of the spawned Xvfb. Zero means none is running, so StopXvfb may be called more than once.
pid_t g_xvfb = 0;

void StopXvfb()
{
    if (g_xvfb > 0)
    {
        ::kill(g_xvfb, SIGTERM);
        ::waitpid(g_xvfb, nullptr, 0);
        g_xvfb = 0;
    }
}

// Xvfb writes its display number to -displayfd once it accepts clients.
bool StartXvfb(std::string* why)
{
    int fds[2];
    // Close-on-exec keeps both pipe ends out of Xvfb. Only the duplicate on fd 3 reaches it,
    // because a dup2 target does not inherit the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return *why = "pipe failed", false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("Xvfb"),      const_cast<char*>("-displayfd"), const_cast<char*>("3"),
                    const_cast<char*>("-screen"),   const_cast<char*>("0"),          const_cast<char*>("1280x800x24"),
                    const_cast<char*>("-nolisten"), const_cast<char*>("tcp"),        nullptr};
    const int rc = ::posix_spawnp(&g_xvfb, "Xvfb", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0)
    {
        ::close(fds[0]);
        return *why = "Xvfb cannot be started (install xvfb)", false;
    }
    // Registered only after a successful spawn, so the server is terminated and reaped when the
    // test binary exits.
    std::atexit(StopXvfb);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    // Reads one byte at a time up to the newline. Waiting more than 10 s for a byte, end of file
    // or a read error ends the number early.
    while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(fds[0]);
    if (number.empty())
        return *why = "Xvfb did not report a display", false;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
}

} // namespace

bool EnsureDisplay(std::string* why)
{
    static bool ready = false;
    static std::string reason;
    static bool tried = false;
    if (!tried)
    {
        tried = true;
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        // The file chooser stores its settings; without a session bus dconf could not.
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        // A child that a test starts on the parent's display uses that display.
        const bool given = std::getenv("BRENNOWAY_TEST_USE_DISPLAY") != nullptr;
        // When a display is given, short-circuit evaluation skips StartXvfb and GTK opens the
        // inherited DISPLAY.
        ready = (given || StartXvfb(&reason)) && gtk_init_check(nullptr, nullptr);
        if (!ready && reason.empty())
            reason = "GTK cannot open the display";
    }
    *why = reason;
    return ready;
}

bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds budget)
{
    const auto deadline = std::chrono::steady_clock::now() + budget;
    while (!done())
    {
        // Checks once more at the deadline, so a condition met by the last iteration still counts
        // as success.
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        // The non-blocking iteration returns false when nothing was dispatched. The 1 ms sleep
        // keeps the wait from spinning.
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    }
    return true;
}

void Pump(std::chrono::milliseconds period)
{
    (void)RunUntil([] { return false; }, period);
}

std::size_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    // Total program pages come first in statm and resident pages second; the latter are converted
    // to bytes with the page size.
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

} // namespace host::test

// GTK, WebKit and the libraries under them keep caches and singletons for the process's life;
// LeakSanitizer would count those as leaks of this test binary.
// Exported, or the sanitizer runtime cannot find it in this (hidden-by-default) binary.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions();
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
           "leak:libfontconfig.so\nleak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libsoup-3.0.so\n"
           "leak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\nleak:libX11.so\nleak:libgstreamer-1.0.so\n"
           "leak:libEGL\nleak:libepoxy.so\nleak:libgdk_pixbuf-2.0.so\nleak:libatk\n";
}

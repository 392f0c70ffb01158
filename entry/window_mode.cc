/*
 * Decides between the window and a windowless engine process, and runs the latter. RunWindowMode
 * first starts the user's engine through the window client, then runs the host module with that
 * client's command entry, reply free and goodbye as its callbacks. If the host cannot load or
 * reports no display, it writes one line to standard error, asks the early engine to quit, waits
 * for that engine's lock to come free and falls through to RunHeadless. RunHeadless takes the
 * single-instance lock, starts the engine module with a close request that writes an eventfd, then
 * sleeps on that eventfd and a signalfd until one wakes it.
 */
#include "entry/window_mode.h"

#include "common/i18n.h"
#include "common/text.h"
#include "entry/module_loader.h"
#include "entry/window_client.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace entry
{
namespace
{

// Loops over short writes. An error (EINTR included) or a zero-byte write stops it and drops the
// rest of the text.
void WriteStderr(std::string_view text)
{
    while (!text.empty())
    {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// "quit" runs on the API server's thread; it only wakes the headless wait, which then shuts down
// from the main thread.
void WakeHeadlessWait(void* data)
{
    // An eventfd takes an 8-byte counter increment. Each "quit" only raises the counter. The wait
    // never reads it, so readiness alone matters. `data` is RunHeadless's `close_fd`.
    const std::uint64_t one = 1;
    (void)!::write(*static_cast<int*>(data), &one, sizeof one);
}

// Waits until `signal_fd` (SIGINT, SIGTERM) or `close_fd` ("quit") is readable.
void WaitForStop(int signal_fd, int close_fd)
{
    // No timeout. Only EINTR restarts the poll. Any other poll error also ends the wait, as does
    // either descriptor becoming ready.
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {close_fd, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR)
    {
    }
}

// Only text that begins with a digit is parsed, so a sign or space that strtoul would skip falls
// back to the default. For example, "30000" gives 30000, while "30s", "0" or an overflowing value
// (ERANGE) give kDefaultIdleExitMs.
unsigned long IdleExitMs()
{
    const char* text = std::getenv("BRENNOWAY_IDLE_EXIT_MS");
    if (text == nullptr || *text < '0' || *text > '9')
        return kDefaultIdleExitMs;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    return errno != 0 || *end != '\0' || value == 0 ? kDefaultIdleExitMs : value;
}

} // namespace

HeadlessStart HeadlessStartOf(int argc, char** argv)
{
    bool on_demand = false;
    bool for_window = false;
    // Starts at argv[2] because argv[1] is "--headless". The flags may come in any order and
    // letter case. "--for-window" without "--on-demand" still gives kByHand.
    for (int i = 2; i < argc && argv[i] != nullptr; ++i)
    {
        on_demand = on_demand || common::EqualsIgnoreAsciiCase(argv[i], "--on-demand");
        for_window = for_window || common::EqualsIgnoreAsciiCase(argv[i], "--for-window");
    }
    if (!on_demand)
        return HeadlessStart::kByHand;
    return for_window ? HeadlessStart::kForWindow : HeadlessStart::kOnDemand;
}

bool IsHeadlessRequest(int argc, char** argv)
{
    return argc >= 2 && argv[1] != nullptr && common::EqualsIgnoreAsciiCase(argv[1], "--headless");
}

int RunWindowMode(const std::string& launch_text)
{
    // The engine restores its tasks while GTK and the web view start, instead of after.
    const bool engine_started = StartEngineEarly();
    auto host = HostModule::Load();
    std::string why;
    if (host)
    {
        BrennowayHostConfig config{};
        config.windowClass = "brennoway";
        config.title = "Brennoway";
        config.appHost = "app.local";
        config.mediaHost = "media.local";
        config.launchArgs = launch_text.c_str();
        config.defaultWidth = 980;
        config.defaultHeight = 640;
        config.minWidth = 720;
        config.minHeight = 520;
        config.backgroundColor = 0x141518;
        config.revealTimeoutMs = 5000;
        config.revealAfterLoadMs = 1500;
        config.closeGraceMs = 2500;
        // The engine is another process: the page's commands and the close's goodbye go to it.
        config.nativeCommand = &WindowPageCommand;
        config.nativeFree = &FreeWindowReply;
        config.shutdownHook = &SayWindowGoodbye;
        config.serveFromWebFolder = 1;
        config.singleInstance = 1;
        // Any code but BRENNOWAY_HOST_NO_DISPLAY is the window's own result. No display leaves the
        // host's reason in `why` and falls back to headless.
        const int code = host.value().Run(config, why);
        if (code != BRENNOWAY_HOST_NO_DISPLAY)
            return code;
    }
    else
    {
        // A module that fails to load supplies the reason shown in the one-line message.
        why = host.error().message;
    }
    WriteStderr(common::i18n::Format(
        common::i18n::Tr("brennoway：没有窗口（{1}）；只运行下载引擎（用 Ctrl+C 或 \"brennoway --api quit\" 停止）\n"),
        {why}));
    // The early engine holds the single-instance lock, so RunHeadless would refuse with
    // kHeldByOther until it exits. The probe retries up to 200 times at 50 ms, about 10 s. It also
    // stops on kFailed and leaves RunHeadless to report that.
    if (engine_started)
    {
        StopEarlyEngine();
        // Its lock goes with its process, a moment after it answered.
        for (int i = 0; i < 200; ++i)
        {
            platform::SingleInstanceLock probe;
            if (probe.TryAcquire(ExecutableBaseName()) != platform::SingleInstanceLock::Outcome::kHeldByOther)
                break;
            ::usleep(50 * 1000);
        }
    }
    // The default kByHand gives this engine no idle exit and no exit with the window.
    return RunHeadless();
}

int RunHeadless(HeadlessStart start)
{
    // Before any thread exists, so every thread inherits the mask and the signals wait for the
    // signalfd below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    platform::IgnoreSigpipe();

    // Kept for the whole run, so it is held until RunHeadless returns.
    platform::SingleInstanceLock lock;
    switch (lock.TryAcquire(ExecutableBaseName()))
    {
    case platform::SingleInstanceLock::Outcome::kAcquired:
        break;
    case platform::SingleInstanceLock::Outcome::kHeldByOther:
    {
        // A holder pid of 0 or less picks the message without a placeholder. The pid text is
        // passed either way.
        WriteStderr(common::i18n::Format(
            lock.HolderPid() > 0 ? common::i18n::Tr("brennoway：本用户的下载引擎已在另一个进程（{1}）中运行；"
                                                    "先用 \"brennoway --api quit\" 停止它再启动\n")
                                 : common::i18n::Tr("brennoway：本用户的下载引擎已在另一个进程中运行；"
                                                    "先用 \"brennoway --api quit\" 停止它再启动\n"),
            {std::to_string(lock.HolderPid())}));
        return 1;
    }
    case platform::SingleInstanceLock::Outcome::kFailed:
        WriteStderr(common::i18n::Format(common::i18n::Tr("brennoway：无法取得单实例锁：{1}\n"), {lock.Error()}));
        return 1;
    }

    auto module = EngineModule::Load();
    if (!module)
    {
        WriteStderr("brennoway: " + module.error().message + "\n");
        return 1;
    }
    // Both outlive the shutdown below, which ends the API thread that may still write `close_fd`.
    const platform::UniqueFd signal_fd(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
    // Kept as a plain int because its address is registered as the close request's data, while
    // `close_owner` closes it.
    int close_fd = ::eventfd(0, EFD_CLOEXEC);
    const platform::UniqueFd close_owner(close_fd);
    if (!signal_fd || !close_owner)
    {
        WriteStderr(
            common::i18n::Format(common::i18n::Tr("brennoway：无法准备无窗口等待：{1}\n"), {std::strerror(errno)}));
        return 1;
    }
    // Registered before the API can answer "quit".
    module.value().SetCloseRequest(&WakeHeadlessWait, &close_fd);
    // An engine started by hand never ends on idleness. On-demand engines end after IdleExitMs().
    if (start != HeadlessStart::kByHand)
        module.value().SetIdleExit(IdleExitMs());
    module.value().SetExitWithWindow(start == HeadlessStart::kForWindow);
    // Shutdown runs even when Start fails, before returning 1.
    if (std::string error; !module.value().Start(error))
    {
        WriteStderr("brennoway: " + error + "\n");
        module.value().Shutdown();
        return 1;
    }

    // Returns 0 whether a signal or "quit" ended the wait.
    WaitForStop(signal_fd.Get(), close_fd);
    module.value().Shutdown();
    // Cleared only after Shutdown, while `close_fd` is still open.
    module.value().SetCloseRequest(nullptr, nullptr);
    return 0;
}

} // namespace entry

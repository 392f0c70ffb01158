#include "common/i18n.h"
#include "host/host_window.h"
#include "host/input_method.h"
#include "platform/single_instance.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include <unistd.h>

namespace host
{
namespace
{

// How long a later launch waits for a starting window's forwarding socket, and for a busy window to
// take its text.
constexpr auto kWaitForWindow = std::chrono::seconds(10);
// The least a found window is given, even late in that wait.
constexpr auto kForwardBudget = std::chrono::milliseconds(2000);
// The window's lock is "<base name>.window"; the engine's is "<base name>".
constexpr const char* kWindowLockSuffix = ".window";

std::mutex g_queue_mutex;
std::weak_ptr<platform_gtk::WindowThreadQueue> g_queue; // guarded by g_queue_mutex
ToolHostWindow* g_window = nullptr;                     // window thread only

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

void ShowError(const std::string& text)
{
    WriteStderr("brennoway: " + text + "\n");
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Brennoway");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

std::string StartupId()
{
    for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"})
    {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0')
            return value;
    }
    return {};
}

enum class InstanceOutcome
{
    kFirst,     // go on: this process is the instance (holding the lock, or without one)
    kForwarded, // exit 0
    kRefused,   // exit 1
};

// One window per user: the first window holds the window's lock (not the engine's, which the engine
// process holds) for the life of the process; a later launch hands its text to that window. A launch
// that finds a starting window (lock held, no socket yet) waits for the socket instead of opening a
// second window.
InstanceOutcome ApplySingleInstance(const HostConfig& config, const std::string& startup_id,
                                    platform::SingleInstanceLock& lock)
{
    const auto deadline = std::chrono::steady_clock::now() + kWaitForWindow;
    for (;;)
    {
        switch (lock.TryAcquire(config.base_name + kWindowLockSuffix, platform::SingleInstanceLock::Role::kWindow))
        {
        case platform::SingleInstanceLock::Outcome::kAcquired:
            return InstanceOutcome::kFirst;
        case platform::SingleInstanceLock::Outcome::kFailed:
            WriteStderr(common::i18n::Format(common::i18n::Tr("brennoway：跳过了单实例检查：{1}\n"), {lock.Error()}));
            return InstanceOutcome::kFirst;
        case platform::SingleInstanceLock::Outcome::kHeldByOther:
            break;
        }
        auto path = ForwardSocketPath(config.base_name);
        if (path)
        {
            // The whole wait is the budget: a busy window's queue is waited out, not taken for an
            // answer.
            const auto budget = std::max(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                kForwardBudget);
            const ForwardResult sent =
                SendForward(path.value(), ForwardedLaunch{config.launch_args, startup_id}, budget);
            switch (sent.outcome)
            {
            case ForwardOutcome::kDelivered:
                return InstanceOutcome::kForwarded;
            // A window is there but did not take the text (busy or hung): a second window would
            // be wrong, and so would an exit that claims the links were handed over.
            case ForwardOutcome::kFailed:
                ShowError(common::i18n::Format(
                    lock.HolderPid() > 0
                        ? common::i18n::Tr("未能把这次启动的内容交给正在运行的 Brennoway 窗口（进程 {1}）：{2}。\n"
                                           "链接没有添加，请稍后再试。")
                        : common::i18n::Tr("未能把这次启动的内容交给正在运行的 Brennoway 窗口：{2}。\n"
                                           "链接没有添加，请稍后再试。"),
                    {std::to_string(lock.HolderPid()), sent.detail}));
                return InstanceOutcome::kRefused;
            case ForwardOutcome::kNoWindow:
                break;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            WriteStderr(common::i18n::Format(
                lock.HolderPid() > 0
                    ? common::i18n::Tr("brennoway：另一个 Brennoway 窗口（进程 {1}）正在启动，但没有回应\n")
                    : common::i18n::Tr("brennoway：另一个 Brennoway 窗口正在启动，但没有回应\n"),
                {std::to_string(lock.HolderPid())}));
            return InstanceOutcome::kRefused;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace

int RunHost(const BrennowayHostConfig& in, std::string& why)
{
    const std::string base_name = ExeBaseName();
    HostConfig config = ResolveHostConfig(in, base_name);
    // GTK consumes the startup id from the environment while it opens the display.
    const std::string startup_id = StartupId();
    // XWayland where there is a choice: Wayland gives clients no window positions.
    gdk_set_allowed_backends("x11,*");
    g_set_prgname(base_name.c_str());
    SetInputMethodModule();
    if (!gtk_init_check(nullptr, nullptr))
    {
        why = "no display can be opened";
        return BRENNOWAY_HOST_NO_DISPLAY;
    }
    g_set_application_name(config.default_title.c_str());

    platform::SingleInstanceLock lock;
    if (config.single_instance)
    {
        switch (ApplySingleInstance(config, startup_id, lock))
        {
        case InstanceOutcome::kFirst:
            break;
        case InstanceOutcome::kForwarded:
            return 0;
        case InstanceOutcome::kRefused:
            return 1;
        }
    }

    auto window = std::make_unique<ToolHostWindow>(std::move(config));
    {
        std::scoped_lock guard(g_queue_mutex);
        g_queue = window->Queue();
    }
    g_window = window.get();
    const int code = window->CreateAndRun();
    g_window = nullptr;
    {
        std::scoped_lock guard(g_queue_mutex);
        g_queue.reset();
    }
    window.reset();
    return code;
}

void RequestHostClose()
{
    std::shared_ptr<platform_gtk::WindowThreadQueue> queue;
    {
        std::scoped_lock guard(g_queue_mutex);
        queue = g_queue.lock();
    }
    if (queue)
        queue->Post(
            []
            {
                if (g_window != nullptr)
                    g_window->RequestCloseOnWindowThread();
            });
}

} // namespace host

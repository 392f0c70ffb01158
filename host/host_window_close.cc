// The close sequence: the close button, the page's close handshake, signals, the shutdown hook on
// a close thread and the fallback timer that destroys the window when the hook is late.
#include "common/i18n.h"
#include "host/desktop_services.h"
#include "host/host_window.h"

#include <chrono>
#include <thread>

namespace host
{
namespace
{

std::string FailureText()
{
    return std::string(common::i18n::Tr(
        "无法启动 WebKitGTK 网页进程。\n请确认已安装 WebKitGTK 运行库（libwebkit2gtk-4.1-0）后重试。"));
}

} // namespace

void ToolHostWindow::RequestCloseOnWindowThread()
{
    AssertWindowThread();
    if (close_started_)
        return;
    if (config_.page_close_handshake && view_ != nullptr && !close_asked_)
    {
        close_asked_ = true;
        SavePlacement();
        const char* script = "window.__toolPrepareClose&&window.__toolPrepareClose()";
        webkit_web_view_evaluate_javascript(view_, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        close_timer_.Set(g_timeout_add(
            static_cast<guint>(config_.close_handshake_ms),
            [](gpointer self) noexcept -> gboolean
            {
                Self(self)->close_timer_.Forget();
                Self(self)->OnCloseTimer();
                return G_SOURCE_REMOVE;
            },
            this));
        return;
    }
    BeginClose();
}

void ToolHostWindow::BeginClose()
{
    AssertWindowThread();
    if (close_started_)
        return;
    close_started_ = true;
    // A file chooser open now runs a loop of its own inside this one: it goes first, as canceled.
    CancelFileDialog();
    if (runner_)
        runner_->BeginClose();
    reveal_timer_.Remove();
    close_timer_.Remove();
    DestroySplash();
    SavePlacement();
    if (view_ != nullptr)
        services_->SaveZoom(webkit_web_view_get_zoom_level(view_));
    services_->Close();
    if (config_.shutdown_hook == nullptr)
        return DestroyWindow();
    try
    {
        std::thread(
            [runner = runner_, hook = config_.shutdown_hook, queue = queue_,
             grace = std::chrono::milliseconds(config_.close_grace_ms), this]() noexcept
            {
                try
                {
                    if (runner)
                        runner->WaitForControlIdle(grace);
                    hook();
                    queue->Post([this] { DestroyWindow(); });
                }
                catch (...)
                {
                }
            })
            .detach();
    }
    catch (...)
    {
        return DestroyWindow();
    }
    close_timer_.Set(g_timeout_add(
        static_cast<guint>(config_.close_grace_ms + 300),
        [](gpointer self) noexcept -> gboolean
        {
            Self(self)->close_timer_.Forget();
            Self(self)->OnCloseTimer();
            return G_SOURCE_REMOVE;
        },
        this));
}

void ToolHostWindow::OnCloseTimer()
{
    if (!close_started_)
        BeginClose(); // the page did not answer the close handshake
    else
        DestroyWindow(); // the shutdown hook is late; the window goes anyway
}

void ToolHostWindow::DestroyWindow()
{
    AssertWindowThread();
    close_timer_.Remove();
    if (window_ != nullptr)
        gtk_widget_destroy(window_);
}

void ToolHostWindow::WebViewFailed()
{
    if (failure_reported_)
        return;
    failure_reported_ = true;
    reveal_timer_.Remove();
    RevealWindow();
    GtkWidget* dialog = gtk_message_dialog_new(window_ != nullptr ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL,
                                               GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", FailureText().c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), window_title_.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    BeginClose();
}

gboolean ToolHostWindow::OnStopSignal(gpointer data) noexcept
{
    // Straight into the close sequence: a signal does not wait for the page's consent.
    Self(data)->BeginClose();
    return G_SOURCE_CONTINUE;
}

gboolean ToolHostWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer data) noexcept
{
    Self(data)->RequestCloseOnWindowThread();
    return TRUE;
}

void ToolHostWindow::OnDestroy(GtkWidget*, gpointer data) noexcept
{
    ToolHostWindow* self = Self(data);
    self->reveal_timer_.Remove();
    self->close_timer_.Remove();
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->frame_ = nullptr;
    self->cover_ = nullptr;
    gtk_main_quit();
}

} // namespace host

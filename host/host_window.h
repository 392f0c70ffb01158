// The host window: one frameless GTK window whose whole content is the page in a WebKit web view.
//
// Widget tree: GtkWindow (undecorated) → GtkOverlay → [frame (GtkEventBox painted in the border
// colour) → web view inset by the 6-pixel resize margin], plus the cover, an opaque GtkEventBox in
// the background colour laid over everything until the reveal. The window is mapped from the start
// (an unmapped web view never paints its first frame); the cover hides the half-built page instead.
//
// Life: created with the splash on top → revealed once (the page's first frame, or a timer) →
// optionally asking the page (close handshake) → closing (the runner refuses new commands; a close
// thread waits for the running command, runs the shutdown hook and asks the window to go; a fallback
// timer destroys it anyway) → destroyed → main loop ended. Everything here runs on the window thread;
// other threads reach it only through the window-thread queue.
#pragma once

#include "host/config.h"
#include "host/forwarding.h"
#include "host/host_services.h"
#include "host/page_command_runner.h"
#include "host/page_messages.h"
#include "host/window_geometry.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/window_thread_queue.h"
#include "platform/local_socket.h"

#include <gtk/gtk.h>

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <webkit2/webkit2.h>

namespace host
{

class ToolHostWindow final : public PageMessageTarget
{
public:
    explicit ToolHostWindow(HostConfig config);
    ~ToolHostWindow() override;
    ToolHostWindow(const ToolHostWindow&) = delete;
    ToolHostWindow& operator=(const ToolHostWindow&) = delete;

    // Builds everything and runs the main loop; 1 when the window cannot be created, else 0.
    int CreateAndRun();

    // The queue that reaches this window's thread (valid from construction on).
    [[nodiscard]] const std::shared_ptr<platform_gtk::WindowThreadQueue>& Queue() const { return queue_; }

    // The close button's path: the close handshake when configured, else the close sequence.
    void RequestCloseOnWindowThread();
    // A later launch's text: published to the page, and the window comes to the front.
    void AcceptForwardOnWindowThread(const ForwardedLaunch& launch);

    // PageMessageTarget
    void OnTheme(std::string_view message) override;
    void OnBorder(std::string_view message) override;
    void OnFirstFrame() override;
    void OnWindowCommand(WindowCommand command) override;
    void OnRequest(RequestType type, const std::string& message) override;
    void OnUnknown(const std::string& message) override;

private:
    // The window object behind a GTK or GLib callback's user data; every such callback runs on the
    // window thread.
    static ToolHostWindow* Self(gpointer data)
    {
        auto* self = static_cast<ToolHostWindow*>(data);
        self->AssertWindowThread();
        return self;
    }
    // Everything here but Queue() belongs to the thread that built the window and runs its main loop.
    void AssertWindowThread() const { assert(window_thread_ == std::this_thread::get_id()); }

    void PrepareContent();
    bool CreateMainWindow();
    void CreateSplash();
    void DestroySplash();
    bool CreateWebView();
    void Navigate();
    void StartForwardListener();
    void StopForwardListener();

    void RevealWindow();
    void BeginClose();
    void DestroyWindow();
    void OnCloseTimer();
    void WebViewFailed();

    void ApplyColors();
    void SetZoom(double level);
    void PostJson(const std::string& json);
    void PostString(const std::string& text);
    void PostLaunchMessage(bool force);
    void OnServiceRequest(RequestType type, const std::string& message);
    void InitialPlacement(Rect& rect);
    void SavePlacement();
    void OnScriptMessage(WebKitJavascriptResult* result);
    [[nodiscard]] bool FromOwnOrigin() const;

    // GTK and WebKit signal handlers; `self` is the window object.
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) noexcept;
    static void OnDestroy(GtkWidget*, gpointer self) noexcept;
    static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self) noexcept;
    static gboolean OnConfigure(GtkWidget*, GdkEventConfigure* event, gpointer self) noexcept;
    static void OnZoomChanged(WebKitWebView*, GParamSpec*, gpointer self) noexcept;
    static gboolean OnFramePress(GtkWidget*, GdkEventButton* event, gpointer self) noexcept;
    static gboolean OnFrameMotion(GtkWidget*, GdkEventMotion* event, gpointer self) noexcept;
    static gboolean OnViewPress(GtkWidget*, GdkEventButton* event, gpointer self) noexcept;
    static gboolean OnViewRelease(GtkWidget*, GdkEventButton* event, gpointer self) noexcept;
    static gboolean OnViewKey(GtkWidget*, GdkEventKey* event, gpointer self) noexcept;
    static gboolean OnViewScroll(GtkWidget*, GdkEventScroll* event, gpointer self) noexcept;
    static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) noexcept;
    static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) noexcept;
    static void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) noexcept;
    static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) noexcept;
    static void OnScriptMessageReceived(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                        gpointer self) noexcept;
    static void ServeAppRequest(WebKitURISchemeRequest* request, gpointer self) noexcept;
    static gboolean OnSplashDraw(GtkWidget* widget, cairo_t* cr, gpointer self) noexcept;
    static gboolean OnForwardReadable(gint fd, GIOCondition, gpointer self) noexcept;
    static gboolean OnStopSignal(gpointer self) noexcept;

    const std::thread::id window_thread_ = std::this_thread::get_id();
    HostConfig config_;
    std::shared_ptr<platform_gtk::WindowThreadQueue> queue_;
    std::shared_ptr<PageCommandRunner> runner_;

    std::string page_html_;
    std::string window_title_;
    std::string tool_cli_;
    std::string web_folder_;
    std::string launch_args_;

    GtkWidget* window_ = nullptr; // owned by GTK's toplevel list until destroyed
    GtkWidget* frame_ = nullptr;
    GtkWidget* cover_ = nullptr;
    GtkWidget* splash_ = nullptr;
    WebKitWebView* view_ = nullptr;
    platform_gtk::GObjectPtr<GtkCssProvider> css_;
    platform_gtk::GObjectPtr<GdkPixbuf> icon_;
    platform_gtk::GObjectPtr<WebKitWebContext> context_;
    platform_gtk::GObjectPtr<WebKitUserContentManager> content_manager_;

    platform_gtk::SourceId reveal_timer_;
    platform_gtk::SourceId close_timer_;
    platform_gtk::SourceId splash_timer_;
    platform_gtk::SourceId forward_watch_;
    platform_gtk::SourceId sigterm_watch_;
    platform_gtk::SourceId sigint_watch_;
    std::optional<platform::LocalListener> forward_listener_;
    std::unique_ptr<HostServices> services_;

    // The window's normal (neither maximised nor minimised) rectangle, tracked as it moves, since GTK
    // has no query for the rectangle a maximised window returns to.
    WindowPlacement normal_rect_;
    bool iconified_ = false;
    platform_gtk::SourceId placement_timer_;

    std::uint32_t background_color_;
    std::uint32_t border_color_;
    bool border_override_ = false;
    bool shown_ = false;
    bool maximized_ = false;
    bool start_maximized_ = false;
    bool failure_reported_ = false;
    bool close_asked_ = false;
    bool close_started_ = false;
    bool launch_posted_ = false;

    // The press that a "drag" message may turn into a window move (0: no button held).
    guint press_button_ = 0;
    double press_x_root_ = 0;
    double press_y_root_ = 0;
    guint32 press_time_ = 0;
};

// Everything graphical mode does, on the calling thread; see brennoway_host_run.
[[nodiscard]] int RunHost(const BrennowayHostConfig& config, std::string& why);
// Any thread: the running window (if any) closes through its close sequence.
void RequestHostClose();

} // namespace host

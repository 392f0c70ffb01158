/*
 * Runs the tool's window: an undecorated GTK window whose event-box frame holds a WebKit view,
 * with a cover box overlaid on top, all on the window thread. CreateAndRun sets up signal watches,
 * the page content, the window, the command runner, the view and the forwarding listener in that
 * order. It then runs gtk_main and tears down once the loop returns. The page reaches the host
 * through the "host" script message handler, and DispatchPageMessage turns its messages into the
 * request, theme, border and unknown-message calls seen here. Replies go back through PostJson.
 * Runner threads and forwarded launches reach the window only through the window-thread queue or
 * GLib sources.
 */
#include "host/host_window.h"

#include "common/text.h"
#include "host/content.h"
#include "host/host_window_parts.h"
#include "host/window_geometry.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

namespace host
{
namespace
{

// With kResizeMargin the view leaves a strip of frame_ uncovered on each side, where frame_'s
// press and motion handlers see the pointer. A maximized window uses 0.
void SetMargins(GtkWidget* widget, int margin)
{
    gtk_widget_set_margin_start(widget, margin);
    gtk_widget_set_margin_end(widget, margin);
    gtk_widget_set_margin_top(widget, margin);
    gtk_widget_set_margin_bottom(widget, margin);
}

// Eight bytes fit '#', six hex digits and the terminator. The mask keeps higher bits out, so
// 0x1ABCDEF prints "#ABCDEF".
std::string CssColor(std::uint32_t rgb)
{
    char buffer[8];
    std::snprintf(buffer, sizeof(buffer), "#%06X", static_cast<unsigned>(rgb & 0xFFFFFF));
    return buffer;
}

// Each channel byte is divided by 255 and alpha is always 1: 0xFF8000 gives (1.0, 0.502, 0.0,
// 1.0).
GdkRGBA Rgba(std::uint32_t rgb)
{
    return GdkRGBA{((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, 1.0};
}

// The loader recognises the image format from the bytes, and an empty input or any failure gives
// null. The pixbuf belongs to the loader, so it gets its own reference before `loader` goes out of
// scope.
platform_gtk::GObjectPtr<GdkPixbuf> LoadIcon(std::string_view bytes)
{
    if (bytes.empty())
        return nullptr;
    auto loader = platform_gtk::Adopt(gdk_pixbuf_loader_new());
    GError* error = nullptr;
    const bool ok =
        gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error) &&
        gdk_pixbuf_loader_close(loader.get(), &error);
    // The error is freed whichever of the two calls set it.
    if (error != nullptr)
        g_error_free(error);
    if (!ok)
        return nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    return pixbuf != nullptr ? platform_gtk::GObjectPtr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf))) : nullptr;
}

Rect ToRect(const GdkRectangle& r)
{
    // GDK gives origin and size, while Rect keeps edges: x 10 and width 100 give left 10, right
    // 110.
    return Rect{r.x, r.y, r.x + r.width, r.y + r.height};
}

// The primary monitor's work area (monitor 0 when none is primary).
std::optional<Rect> PrimaryWorkArea()
{
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr)
        return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr)
        monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr)
        return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return ToRect(area);
}

// The work area of the monitor nearest to the rectangle's centre.
std::optional<Rect> WorkAreaNear(const Rect& rect)
{
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr)
        return std::nullopt;
    GdkMonitor* monitor =
        gdk_display_get_monitor_at_point(display, rect.left + rect.Width() / 2, rect.top + rect.Height() / 2);
    if (monitor == nullptr)
        return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return ToRect(area);
}

std::string DataFolder(const char* base, const std::string& name)
{
    return common::JoinPath(base, name);
}

// A folder the web view may keep its data in: the wanted one when files can be created there, else
// the same name under the temporary folder.
std::string UsableFolder(const std::string& wanted, const std::string& name)
{
    // Creating the folder is not enough: a probe file opened with "wx" (exclusive create) shows
    // that files can be made there.
    if (g_mkdir_with_parents(wanted.c_str(), 0700) == 0)
    {
        const std::string probe = wanted + "/~w.tmp";
        FILE* f = std::fopen(probe.c_str(), "wx");
        // A probe left over from an earlier run makes the exclusive open fail with EEXIST, so it
        // is removed and the open is tried once more.
        if (f == nullptr && errno == EEXIST)
        {
            ::unlink(probe.c_str());
            f = std::fopen(probe.c_str(), "wx");
        }
        if (f != nullptr)
        {
            std::fclose(f);
            ::unlink(probe.c_str());
            return wanted;
        }
    }
    // Callers pass different names (data_dir_name, or with "-cache" appended), so data and cache
    // never share one temporary folder.
    std::string fallback = DataFolder(g_get_tmp_dir(), name);
    g_mkdir_with_parents(fallback.c_str(), 0700);
    return fallback;
}

} // namespace

bool IsWayland(GtkWidget* widget)
{
    GdkDisplay* display = gtk_widget_get_display(widget);
    // Decided by the display object's GType name, matching GdkWaylandDisplay only.
    return display != nullptr && g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkWaylandDisplay") == 0;
}

// The border starts as the background colour and follows it until the page overrides it.
// HostServices is built in the body with a callback into PostJson, which drops posts until both
// view_ and window_ exist.
ToolHostWindow::ToolHostWindow(HostConfig config)
    : config_(std::move(config)), queue_(platform_gtk::WindowThreadQueue::Create()), launch_args_(config_.launch_args),
      background_color_(config_.background_color), border_color_(config_.background_color)
{
    services_ = std::make_unique<HostServices>(SettingsStore::PathFor(config_.base_name),
                                               [this](const std::string& json) { PostJson(json); });
}

ToolHostWindow::~ToolHostWindow()
{
    // The queue is closed and the forward listener and runner are stopped before the window widget
    // is destroyed.
    queue_->Close();
    StopForwardListener();
    if (runner_)
        runner_->Stop();
    if (window_ != nullptr)
        gtk_widget_destroy(window_);
    DestroySplash();
}

int ToolHostWindow::CreateAndRun()
{
    AssertWindowThread();
    // SIGTERM and SIGINT end the program the way the close button does. Caught from the start: the
    // splash can be on screen before the main loop runs, and a signal then must not kill the
    // process outright (GLib holds it until the loop dispatches it).
    sigterm_watch_.Set(g_unix_signal_add(SIGTERM, &ToolHostWindow::OnStopSignal, this));
    sigint_watch_.Set(g_unix_signal_add(SIGINT, &ToolHostWindow::OnStopSignal, this));
    PrepareContent();
    if (!CreateMainWindow())
        return 1;
    CreateSplash();
    // This first timer reveals the window after reveal_timeout_ms even if no frame or load event
    // ever arrives. The callback forgets its handle first because returning G_SOURCE_REMOVE
    // already ends the source.
    reveal_timer_.Set(g_timeout_add(
        static_cast<guint>(config_.reveal_timeout_ms),
        [](gpointer self) noexcept -> gboolean
        {
            Self(self)->reveal_timer_.Forget();
            Self(self)->RevealWindow();
            return G_SOURCE_REMOVE;
        },
        this));

    // Runner threads never call PostJson themselves: deliver posts each result to the
    // window-thread queue, where PostJson's thread check holds.
    PageCommandSetup setup;
    setup.native_command = config_.native_command;
    setup.native_free = config_.native_free;
    // Results come from runner threads; the queue keeps them in posting order.
    setup.deliver = [queue = queue_, this](std::string json)
    { queue->Post([this, json = std::move(json)] { PostJson(json); }); };
    runner_ = MakePageCommandRunner(std::move(setup));

    // A view that cannot be created goes to WebViewFailed instead of loading. The forward listener
    // starts either way, and only after the window exists.
    if (!CreateWebView())
        WebViewFailed();
    else
        Navigate();
    StartForwardListener();

    // Blocks until the main loop is quit; everything below runs after the window's loop has ended.
    gtk_main();

    // The signal watches go first, so a SIGTERM or SIGINT during teardown no longer reaches
    // OnStopSignal.
    sigterm_watch_.Remove();
    sigint_watch_.Remove();
    StopForwardListener();
    queue_->Close();
    if (runner_)
        runner_->Stop();
    reveal_timer_.Remove();
    close_timer_.Remove();
    // Returns 0 whenever the loop was reached; only a failed window creation returns 1.
    return 0;
}

void ToolHostWindow::PrepareContent()
{
    const PreparedContent content = host::PrepareContent(config_.page_html, config_.page_icon, config_.default_title,
                                                         config_.tool_cli_set, config_.tool_cli);
    page_html_ = content.page_html;
    window_title_ = content.window_title;
    tool_cli_ = content.tool_cli;
    // The per-user web folder is used only when asked for and when there is a page. If
    // PrepareWebFolder fails, web_folder_ stays empty and Navigate loads the page inline.
    if (config_.serve_from_web_folder && !page_html_.empty())
    {
        const std::string folder = DataFolder(g_get_user_data_dir(), config_.base_name + "/web");
        if (PrepareWebFolder(folder, page_html_, config_.bridge_script, config_.style_sheet))
            web_folder_ = folder;
    }
}

bool ToolHostWindow::CreateMainWindow()
{
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // This is the only failure that makes CreateAndRun return 1.
    if (window_ == nullptr)
        return false;
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, window_title_.c_str());
    gtk_window_set_role(win, ResolveWindowClass(config_).c_str());
    gtk_window_set_decorated(win, FALSE);
    icon_ = LoadIcon(config_.page_icon);
    if (icon_)
        gtk_window_set_icon(win, icon_.get());

    // Only the minimum size is hinted; no maximum is set.
    GdkGeometry hints{};
    hints.min_width = config_.min_width;
    hints.min_height = config_.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);

    const Size size{config_.default_width, config_.default_height};
    const std::optional<Rect> primary = PrimaryWorkArea();
    // The default size is centred on the primary work area, or placed at the origin when no
    // monitor is found. A stored placement may then replace it, and FitToMonitor adjusts the
    // result against the work area nearest its centre, with the primary one as fallback.
    Rect rect = CenteredRect(size, primary.value_or(Rect{0, 0, size.width, size.height}));
    InitialPlacement(rect);
    FitToMonitor(rect, size, {config_.min_width, config_.min_height}, WorkAreaNear(rect), primary.value_or(rect));
    gtk_window_set_default_size(win, rect.Width(), rect.Height());
    // Wayland clients cannot place their windows; the compositor does.
    if (!IsWayland(window_))
        gtk_window_move(win, rect.left, rect.top);

    css_ = platform_gtk::Adopt(gtk_css_provider_new());
    // One provider serves the whole screen at application priority. The widget names set here and
    // below are the selectors ApplyColors writes.
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window_), GTK_STYLE_PROVIDER(css_.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_widget_set_name(window_, "hostwindow");

    GtkWidget* overlay = gtk_overlay_new();
    frame_ = gtk_event_box_new();
    gtk_widget_set_name(frame_, "frame");
    // An event box receives no motion or button events unless these masks are added.
    gtk_widget_add_events(frame_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_LEAVE_NOTIFY_MASK);
    cover_ = gtk_event_box_new();
    gtk_widget_set_name(cover_, "cover");
    gtk_container_add(GTK_CONTAINER(window_), overlay);
    gtk_container_add(GTK_CONTAINER(overlay), frame_);
    // cover_ lies above frame_ as an overlay, and ApplyColors paints it with the page background
    // colour.
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), cover_);
    // Must follow the creation of css_, into which it loads the rules.
    ApplyColors();

    g_signal_connect(window_, "delete-event", G_CALLBACK(&ToolHostWindow::OnDelete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&ToolHostWindow::OnDestroy), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&ToolHostWindow::OnWindowState), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&ToolHostWindow::OnConfigure), this);
    g_signal_connect(frame_, "button-press-event", G_CALLBACK(&ToolHostWindow::OnFramePress), this);
    g_signal_connect(frame_, "motion-notify-event", G_CALLBACK(&ToolHostWindow::OnFrameMotion), this);
    return true;
}

bool ToolHostWindow::CreateWebView()
{
    // Each folder falls back to the temporary folder when files cannot be created in it.
    const std::string data_dir =
        UsableFolder(DataFolder(g_get_user_data_dir(), config_.data_dir_name), config_.data_dir_name);
    const std::string cache_dir =
        UsableFolder(DataFolder(g_get_user_cache_dir(), config_.data_dir_name), config_.data_dir_name + "-cache");
    auto manager = platform_gtk::Adopt(webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
    // Any failure in building the data manager, the context or the view returns false before a
    // view is added, and CreateAndRun then calls WebViewFailed instead of navigating.
    if (!manager)
        return false;
    context_ = platform_gtk::Adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    if (!context_)
        return false;
    // One local page that is never navigated away from: no memory cache, no page cache, small
    // decoded-data caches, where the browsing default keeps them sized for many sites.
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    // app: is marked secure and CORS-enabled so that the page loaded from it counts as a secure
    // origin; ServeAppRequest answers its loads.
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    webkit_web_context_register_uri_scheme(context_.get(), "app", &ToolHostWindow::ServeAppRequest, this, nullptr);
    // Must run before the view exists, on the same context.
    services_->RegisterMediaScheme(context_.get());

    content_manager_ = platform_gtk::Adopt(webkit_user_content_manager_new());
    // Connected before the handler is registered, so that no early message is lost.
    g_signal_connect(content_manager_.get(), "script-message-received::host",
                     G_CALLBACK(&ToolHostWindow::OnScriptMessageReceived), this);
    webkit_user_content_manager_register_script_message_handler(content_manager_.get(), "host");
    // The startup script carries tool_cli_ and launch_args_ as they are when the view is created.
    // Later forwarded text reaches the page through AcceptForwardOnWindowThread instead.
    const std::string startup = StartupScript(tool_cli_, launch_args_, config_.bridge_script);
    const std::string texts = TextsScript(common::i18n::ProcessLanguage());
    // All four scripts go to the top frame only, at document start, in this order: shim, texts,
    // startup, first frame. The manager keeps its own reference to each script, so each is
    // unreffed right after adding.
    for (const std::string_view source :
         {WebViewShimScript(), std::string_view(texts), std::string_view(startup), FirstFrameScript()})
    {
        const std::string text(source);
        WebKitUserScript* script =
            webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_manager_.get(), script);
        webkit_user_script_unref(script);
    }

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                              "user-content-manager", content_manager_.get(), nullptr));
    if (view == nullptr)
        return false;
    view_ = WEBKIT_WEB_VIEW(view);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // Developer tools and back/forward swipe gestures are turned off.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // A table of text gains nothing from GPU compositing, and without a GPU (a remote or virtual
    // display) compositing in software costs the web process about 100 MiB of buffers.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    const GdkRGBA background = Rgba(background_color_);
    webkit_web_view_set_background_color(view_, &background);
    // maximized_ may already be set here by a window-state event that arrived before the view
    // existed.
    SetMargins(view, maximized_ ? 0 : kResizeMargin);
    gtk_container_add(GTK_CONTAINER(frame_), view);
    g_signal_connect(view, "button-press-event", G_CALLBACK(&ToolHostWindow::OnViewPress), this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(&ToolHostWindow::OnViewRelease), this);
    g_signal_connect(view, "key-press-event", G_CALLBACK(&ToolHostWindow::OnViewKey), this);
    g_signal_connect(view, "scroll-event", G_CALLBACK(&ToolHostWindow::OnViewScroll), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(&ToolHostWindow::OnContextMenu), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&ToolHostWindow::OnLoadChanged), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&ToolHostWindow::OnWebProcessTerminated), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&ToolHostWindow::OnDecidePolicy), this);
    // The stored zoom is applied before notify::zoom-level is connected, so restoring it does not
    // call OnZoomChanged.
    if (const auto zoom = services_->LoadZoomLevel())
        webkit_web_view_set_zoom_level(view_, *zoom);
    g_signal_connect(view, "notify::zoom-level", G_CALLBACK(&ToolHostWindow::OnZoomChanged), this);
    // Wired only once the view exists, since the page-drop capture attaches to the view itself.
    services_->AcceptDrops(frame_, view);
    gtk_widget_show(view);
    gtk_widget_grab_focus(view);
    return true;
}

void ToolHostWindow::Navigate()
{
    const std::string origin = "app://" + config_.app_host + "/";
    if (!web_folder_.empty())
        webkit_web_view_load_uri(view_, (origin + "index.html").c_str());
    else if (!page_html_.empty())
        webkit_web_view_load_html(view_, InlineDocument(page_html_, config_.style_sheet).c_str(), origin.c_str());
    else
        webkit_web_view_load_html(view_, ErrorPage(background_color_).c_str(), origin.c_str());
}

void ToolHostWindow::ServeAppRequest(WebKitURISchemeRequest* request, gpointer data) noexcept
{
    ToolHostWindow* self = Self(data);
    // Nothing is served without a web folder. AppFilePath may also refuse a path, and then the
    // request fails as not found, like a missing file.
    const std::optional<std::string> path =
        self->web_folder_.empty() ? std::nullopt
                                  : AppFilePath(self->web_folder_, webkit_uri_scheme_request_get_path(request));
    gchar* bytes = nullptr;
    gsize size = 0;
    if (!path || !g_file_get_contents(path->c_str(), &bytes, &size, nullptr))
    {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The stream takes the file bytes and frees them with g_free. The request keeps its own
    // reference, so this one is dropped.
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), ContentTypeFor(*path));
    g_object_unref(stream);
}

bool ToolHostWindow::FromOwnOrigin() const
{
    const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
    const std::string origin = "app://" + config_.app_host + "/";
    return uri != nullptr && std::string_view(uri).starts_with(origin);
}

void ToolHostWindow::OnScriptMessageReceived(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                             gpointer data) noexcept
{
    // No exception may leave this GLib callback; a message that throws is dropped.
    try
    {
        Self(data)->OnScriptMessage(result);
    }
    catch (...)
    {
    }
}

void ToolHostWindow::OnScriptMessage(WebKitJavascriptResult* result)
{
    // Messages are ignored unless the view currently shows the tool's own origin.
    if (!FromOwnOrigin())
        return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // String messages carry the page's JSON protocol. Any other value is turned into JSON, and
    // only a "dropFiles" type is acted on: it takes the paths captured during the drag.
    if (jsc_value_is_string(value))
    {
        gchar* text = jsc_value_to_string(value);
        const std::string message = text != nullptr ? text : "";
        g_free(text);
        DispatchPageMessage(message, *this);
        return;
    }
    gchar* json = jsc_value_to_json(value, 0);
    const std::string text = json != nullptr ? json : "";
    g_free(json);
    if (JsonStringField(text, "type") == "dropFiles")
        services_->OnPageDrop();
}

void ToolHostWindow::PostJson(const std::string& json)
{
    AssertWindowThread();
    // Posts that arrive before the window and view exist, or after they are gone, are dropped.
    if (view_ == nullptr || window_ == nullptr)
        return;
    // A GVariant string must be valid UTF-8, so such text takes the script path instead.
    if (!g_utf8_validate(json.data(), static_cast<gssize>(json.size()), nullptr))
    {
        // The quoted script turns invalid bytes into U+FFFD, which a string argument cannot carry.
        const std::string script = DeliverScript(json);
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return;
    }
    // The text travels as an argument of one fixed function: a poll reply of a few hundred KB pasted
    // into a script as an escaped literal had to be escaped here and lexed and compiled by the page
    // every time, which cost more than everything else the window did while idle.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "t", g_variant_new_string(json.c_str()));
    // ref_sink takes over the floating reference, so the unref after the call releases the
    // builder's result.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));
    // The function first checks that the bridge object exists, so a page without it ignores the
    // delivery.
    static constexpr char kDeliver[] = "window.brennoway&&window.brennoway.__deliver(t);";
    webkit_web_view_call_async_javascript_function(view_, kDeliver, -1, arguments, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
    g_variant_unref(arguments);
}

void ToolHostWindow::PostString(const std::string& text)
{
    // Wraps the text as a JSON string literal, so the page receives a string value.
    std::string json = "\"";
    json += JsonEscape(text);
    json += '"';
    PostJson(json);
}

void ToolHostWindow::PostLaunchMessage(bool force)
{
    // Posted once unless forced. A forwarded launch forces it, so the page gets each new text even
    // after the first.
    if (view_ == nullptr || (!force && launch_posted_))
        return;
    launch_posted_ = true;
    PostJson("{\"type\":\"launch\",\"args\":\"" + JsonEscape(launch_args_) + "\"}");
}

void ToolHostWindow::OnTheme(std::string_view message)
{
    AssertWindowThread();
    const std::uint32_t color = ThemeBackground(message);
    // An unchanged colour does nothing, not even a CSS reload.
    if (color == background_color_)
        return;
    background_color_ = color;
    // The border follows the background only while the page has not set its own.
    if (!border_override_)
        border_color_ = color;
    ApplyColors();
    if (view_ != nullptr)
    {
        const GdkRGBA background = Rgba(color);
        webkit_web_view_set_background_color(view_, &background);
    }
}

void ToolHostWindow::OnBorder(std::string_view message)
{
    AssertWindowThread();
    const std::optional<BorderRequest> request = ParseBorder(message);
    if (!request)
        return;
    // A reset clears the override and returns the border to the current background. Otherwise the
    // requested colour holds through later theme changes.
    border_override_ = !request->reset;
    border_color_ = request->reset ? background_color_ : request->color;
    ApplyColors();
}

void ToolHostWindow::ApplyColors()
{
    // The window and frame show the border colour, so the margin around the view forms the border,
    // while the cover shows the background. Each call replaces the provider's whole rule set.
    const std::string css = "#hostwindow{background-color:" + CssColor(border_color_) +
                            ";}#frame{background-color:" + CssColor(border_color_) +
                            ";}#cover{background-color:" + CssColor(background_color_) + ";}";
    gtk_css_provider_load_from_data(css_.get(), css.c_str(), -1, nullptr);
}

void ToolHostWindow::OnFirstFrame()
{
    AssertWindowThread();
    // Revealing is posted to the queue rather than done inside the message handling; the launch
    // message goes only if it has not gone yet.
    queue_->Post([this] { RevealWindow(); });
    PostLaunchMessage(false);
}

void ToolHostWindow::OnRequest(RequestType type, const std::string& message)
{
    AssertWindowThread();
    // Run and cancel go to the command runner; every other type is a service request.
    switch (type)
    {
    case RequestType::kRun:
        runner_->Run(message);
        return;
    case RequestType::kCancel:
        runner_->Cancel(message);
        return;
    default:
        OnServiceRequest(type, message);
        return;
    }
}

void ToolHostWindow::OnServiceRequest(RequestType type, const std::string& message)
{
    // Dialogs get a null owner once the window is gone.
    services_->Handle(type, message, window_ != nullptr ? GTK_WINDOW(window_) : nullptr);
}

void ToolHostWindow::InitialPlacement(Rect& rect)
{
    const SaveFlags flags = services_->Flags();
    const std::optional<StoredPlacement> stored = services_->LoadPlacement();
    if (!stored)
        return;
    // Position and size are restored independently, each only when saving it is enabled and the
    // stored value is valid.
    const bool use_pos = flags.save_pos && stored->pos_valid;
    const bool use_size = flags.save_size && stored->size_valid;
    if (!use_pos && !use_size)
        return;
    const int width = use_size ? stored->width : rect.Width();
    const int height = use_size ? stored->height : rect.Height();
    // Without a stored position the stored size is centred where the default one was.
    const int left = use_pos ? stored->x : rect.left + (rect.Width() - width) / 2;
    const int top = use_pos ? stored->y : rect.top + (rect.Height() - height) / 2;
    // Example: default rect 470,200 to 1450,840 (980×640), stored size 1200×800 and no stored
    // position: left = 470 + (980 − 1200) / 2 = 360, top = 200 + (640 − 800) / 2 = 120.
    rect = Rect{left, top, left + width, top + height};
    // Starting maximized follows the size setting, not the position one.
    start_maximized_ = use_size && stored->maximized;
}

void ToolHostWindow::SavePlacement()
{
    placement_timer_.Remove();
    // Nothing is saved until a configure event has recorded a normal size.
    if (window_ == nullptr || normal_rect_.width <= 0)
        return;
    WindowPlacement placement = normal_rect_;
    // normal_rect_ is not updated while maximized, so a maximized window saves its last normal
    // rectangle with the flag set.
    placement.maximized = maximized_;
    services_->SavePlacement(placement);
}

void ToolHostWindow::OnUnknown(const std::string& message)
{
    AssertWindowThread();
    // Unknown messages are dropped unless the embedder set a hook.
    if (config_.message_hook != nullptr)
        config_.message_hook(config_.message_hook_context, message.c_str());
}

void ToolHostWindow::AcceptForwardOnWindowThread(const ForwardedLaunch& launch)
{
    AssertWindowThread();
    // The new text replaces window.__toolLaunchArgs directly. It is then posted as a forced launch
    // message, whether or not the first one had gone.
    launch_args_ = launch.args;
    if (view_ != nullptr)
    {
        const std::string script = "window.__toolLaunchArgs=" + ScriptString(launch_args_) + ";";
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    PostLaunchMessage(true);
    if (window_ == nullptr)
        return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    // The sender's startup id, when present, is set before presenting, so the desktop can tie the
    // activation to the new launch.
    if (!launch.startup_id.empty())
        gtk_window_set_startup_id(GTK_WINDOW(window_), launch.startup_id.c_str());
    gtk_window_present(GTK_WINDOW(window_));
}

void ToolHostWindow::StartForwardListener()
{
    // Any failure below leaves the window without forwarding and reports nothing.
    if (!config_.single_instance)
        return;
    auto path = ForwardSocketPath(config_.base_name);
    if (!path)
        return;
    auto listener = ListenForForwards(path.value());
    if (!listener)
        return;
    forward_listener_ = std::move(listener.value());
    // The listener is watched by the main loop, so connections are served on the window thread
    // between other events.
    forward_watch_.Set(g_unix_fd_add(forward_listener_->fd.Get(), G_IO_IN, &ToolHostWindow::OnForwardReadable, this));
}

void ToolHostWindow::StopForwardListener()
{
    // The watch is removed before the listener closes, so the loop never polls a closed
    // descriptor.
    forward_watch_.Remove();
    if (forward_listener_)
    {
        platform::UnlinkIfOurs(*forward_listener_);
        forward_listener_.reset();
    }
}

gboolean ToolHostWindow::OnForwardReadable(gint fd, GIOCondition, gpointer data) noexcept
{
    try
    {
        // A sender writes its frame right after connecting; a stuck one costs at most this budget.
        (void)ServeOneForward(fd, std::chrono::milliseconds(500),
                              [data](const ForwardedLaunch& launch)
                              { Self(data)->AcceptForwardOnWindowThread(launch); });
    }
    catch (...)
    {
    }
    // The watch stays after a failed or empty serve. Each readiness serves one queued connection,
    // and connections still waiting keep the descriptor readable.
    return G_SOURCE_CONTINUE;
}

gboolean ToolHostWindow::OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) noexcept
{
    ToolHostWindow* self = Self(data);
    // Iconified is tracked on every event. The maximized state and the view margin change only
    // when the event reports a maximize change.
    self->iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if ((event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) == 0)
        return FALSE;
    self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (self->view_ != nullptr)
        SetMargins(GTK_WIDGET(self->view_), self->maximized_ ? 0 : kResizeMargin);
    // FALSE lets the event go on to other handlers.
    return FALSE;
}

gboolean ToolHostWindow::OnConfigure(GtkWidget* widget, GdkEventConfigure*, gpointer data) noexcept
{
    ToolHostWindow* self = Self(data);
    // Geometry is ignored while maximized or iconified, so normal_rect_ keeps the last normal
    // placement for SavePlacement.
    if (self->maximized_ || self->iconified_)
        return FALSE;
    // The window manager's frame position, as the user sees the window placed.
    GtkWindow* win = GTK_WINDOW(widget);
    gtk_window_get_position(win, &self->normal_rect_.x, &self->normal_rect_.y);
    gtk_window_get_size(win, &self->normal_rect_.width, &self->normal_rect_.height);
    // A move or resize sends a stream of these; the rectangle is stored once it has come to rest.
    self->placement_timer_.Set(g_timeout_add(
        300,
        [](gpointer window) noexcept -> gboolean
        {
            Self(window)->placement_timer_.Forget();
            Self(window)->SavePlacement();
            return G_SOURCE_REMOVE;
        },
        self));
    return FALSE;
}

void ToolHostWindow::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept
{
    ToolHostWindow* self = Self(data);
    // Only a finished load, while the window is not yet shown, sets reveal_timer_ to the
    // reveal_after_load_ms delay.
    if (event != WEBKIT_LOAD_FINISHED || self->shown_ || self->window_ == nullptr)
        return;
    self->reveal_timer_.Set(g_timeout_add(
        static_cast<guint>(self->config_.reveal_after_load_ms),
        [](gpointer s) noexcept -> gboolean
        {
            Self(s)->reveal_timer_.Forget();
            Self(s)->RevealWindow();
            return G_SOURCE_REMOVE;
        },
        self));
}

void ToolHostWindow::OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                            gpointer data) noexcept
{
    ToolHostWindow* self = Self(data);
    // During close a dying web process is expected and ignored.
    if (self->close_started_)
        return;
    if (!self->shown_)
    {
        // Before the window has been shown, this counts as a failed view, handled from the queue
        // rather than inside this signal.
        self->queue_->Post([self] { self->WebViewFailed(); });
        return;
    }
    // A web process that dies under a shown page is started again with the page.
    webkit_web_view_reload(view);
}

gboolean ToolHostWindow::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer data) noexcept
{
    ToolHostWindow* self = Self(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Responses and other decision types keep WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    // The window shows the tool's own page only: a link must not replace it with a foreign one that
    // would then talk to the host.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string origin = "app://" + self->config_.app_host + "/";
    if (uri != nullptr && !std::string_view(uri).starts_with(origin) && !std::string_view(uri).starts_with("about:"))
    {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

} // namespace host

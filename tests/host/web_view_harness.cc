#include "tests/host/web_view_harness.h"

#include "tests/host/gtk_display.h"

#include <gtk/gtk.h>

#include <chrono>
#include <memory>

namespace host::test
{
namespace
{

void ServeAppPage(WebKitURISchemeRequest* request, gpointer data) noexcept
{
    const auto* page = static_cast<const std::string*>(data);
    GInputStream* stream =
        g_memory_input_stream_new_from_data(g_strdup(page->c_str()), static_cast<gssize>(page->size()), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page->size()), "text/html");
    g_object_unref(stream);
}

} // namespace

WebViewHarness::WebViewHarness()
{
    // Ephemeral, so no cookies, cache or storage persist on disk between harness instances.
    context_ = webkit_web_context_new_ephemeral();
    // page_ is passed by address, so each request reads whatever Load() stored last.
    AddScheme("app", ServeAppPage, &page_);
    // g_object_ref_sink takes the floating widget reference, so the view stays alive after the
    // window is destroyed until the destructor's unref.
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr)));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 640, 480);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
}

WebViewHarness::~WebViewHarness()
{
    // The window goes first; the sunk reference keeps the view valid until its unref, and the
    // context is released after the view that uses it.
    gtk_widget_destroy(window_);
    g_object_unref(view_);
    g_object_unref(context_);
    Pump(std::chrono::milliseconds(50));
}

void WebViewHarness::AddScheme(const char* scheme, WebKitURISchemeRequestCallback handler, gpointer data)
{
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    webkit_web_context_register_uri_scheme(context_, scheme, handler, data, nullptr);
}

bool WebViewHarness::Load(const std::string& body_html)
{
    // Example: body_html "<p>x</p>" becomes a full UTF-8 document with that paragraph as its body.
    // It is stored before the load starts because ServeAppPage reads page_ only when the request
    // arrives.
    page_ = "<!doctype html><html><head><meta charset=utf-8></head><body>" + body_html + "</body></html>";
    bool finished = false;
    // The captureless lambda converts to a plain function pointer; the local flag it writes stays
    // valid because the handler is disconnected before returning.
    const gulong id = g_signal_connect(view_, "load-changed",
                                       G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) noexcept
                                                  {
                                                      if (event == WEBKIT_LOAD_FINISHED)
                                                          *static_cast<bool*>(flag) = true;
                                                  }),
                                       &finished);
    webkit_web_view_load_uri(view_, "app://app.local/index.html");
    const bool ok = RunUntil([&] { return finished; });
    g_signal_handler_disconnect(view_, id);
    return ok;
}

std::string WebViewHarness::Run(const std::string& body, int budget_ms)
{
    struct Call
    {
        bool done = false;
        std::string result;
    };
    // Shared with the callback, which may still come after a timed-out wait has returned.
    auto call = std::make_shared<Call>();
    // Length -1 means body is NUL-terminated; the nullptr arguments mean no arguments, world name,
    // source URI or cancellable.
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) noexcept
        {
            // Adopts the shared_ptr allocated at the call site, so it is deleted exactly once,
            // when this callback ends.
            std::unique_ptr<std::shared_ptr<Call>> holder(static_cast<std::shared_ptr<Call>*>(data));
            Call& c = **holder;
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // A thrown exception or failed call arrives as a null value; "?" covers a missing
            // error.
            if (value == nullptr)
            {
                c.result = std::string("error: ") + (error ? error->message : "?");
                g_clear_error(&error);
            }
            else
            {
                gchar* text = jsc_value_to_string(value);
                // A null string from the conversion becomes an empty result.
                c.result = text ? text : "";
                g_free(text);
                g_object_unref(value);
            }
            c.done = true;
        },
        new std::shared_ptr<Call>(call));
    if (!RunUntil([&] { return call->done; }, std::chrono::milliseconds(budget_ms)))
        return "timeout";
    return call->result;
}

} // namespace host::test

// A real web view for the host's tests: an ephemeral context with the "app" scheme (serving one
// page, as the program's page is served) and whatever schemes a test adds, in a mapped window.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

namespace host::test
{

class WebViewHarness
{
public:
    WebViewHarness();
    ~WebViewHarness();
    WebViewHarness(const WebViewHarness&) = delete;
    WebViewHarness& operator=(const WebViewHarness&) = delete;

    [[nodiscard]] WebKitWebContext* Context() const { return context_; }
    [[nodiscard]] WebKitWebView* View() const { return view_; }
    [[nodiscard]] GtkWidget* Window() const { return window_; }

    // Registers `scheme` as secure and CORS-enabled (as the program does for its own) and routes
    // its requests to `handler`. Call before Load().
    void AddScheme(const char* scheme, WebKitURISchemeRequestCallback handler, gpointer data);

    // Loads app://app.local/index.html holding `body_html`; false when it did not finish loading.
    bool Load(const std::string& body_html = "");

    // Runs `body` as an async function in the page and returns its result as text ("error: …" when
    // it threw, "timeout" when it did not settle within the budget).
    std::string Run(const std::string& body, int budget_ms = 30000);

private:
    WebKitWebContext* context_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* window_ = nullptr;
    std::string page_;
};

} // namespace host::test

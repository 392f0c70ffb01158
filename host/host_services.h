// The window's native services in one object: settings, file dialogs, clipboard, the desktop's
// default handlers, drops and the media server. The window owns it, hands it the page's requests
// and calls it at the moments the settings are read and written. Window thread only.
#pragma once

#include "host/desktop_services.h"
#include "host/page_messages.h"
#include "host/services/media_http.h"
#include "host/services/media_server.h"
#include "host/settings_store.h"

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

namespace host
{

class HostServices
{
public:
    using PostJsonFn = std::function<void(const std::string&)>;

    // `post` sends one JSON message to the page. The save flags are read here, once.
    HostServices(std::string settings_path, PostJsonFn post);

    [[nodiscard]] SaveFlags Flags() const { return flags_; }
    [[nodiscard]] std::optional<StoredPlacement> LoadPlacement() const { return store_.LoadPlacement(); }
    // The stored zoom as a level for the web view, held to 0.25 … 5.
    [[nodiscard]] std::optional<double> LoadZoomLevel() const;
    void SavePlacement(const WindowPlacement& placement) const { store_.SavePlacement(placement, flags_); }
    void SaveZoom(double level) const { store_.SaveZoom(level); }

    // Answers one of the page's service requests (not "run" or "cancel"). A file dialog runs its own
    // main loop before this returns.
    void Handle(RequestType type, const std::string& message, GtkWindow* owner);

    // Registers the "media" scheme on the context (before the view is created).
    void RegisterMediaScheme(WebKitWebContext* context);
    // Files dropped on `frame` (the window's margin) reach the page at once; those dropped on the
    // page wait for its "dropFiles" message.
    void AcceptDrops(GtkWidget* frame, GtkWidget* web_view);
    void OnPageDrop();

    // At close: the clipboard's text is handed to a clipboard manager; mappings end.
    void Close();

private:
    SettingsStore store_;
    SaveFlags flags_;
    PostJsonFn post_;
    services::MediaServer media_;
    services::MediaHttpServer media_http_{media_};
    PageDropCapture page_drops_;
};

} // namespace host

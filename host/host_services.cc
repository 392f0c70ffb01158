/*
 * Routes the page's service requests to the desktop helpers, the settings store and the media
 * server, and sends replies through the post function. A clipboard read is the exception: its
 * reply comes from its callback. The save flags are read once at construction, while placement and
 * zoom are read on demand. The media server is shared by the "media" URI scheme and a loopback
 * HTTP server that starts on the first folder mapping. Close ends the mappings.
 */
#include "host/host_services.h"

#include "host/service_replies.h"
#include "host/services/media_scheme.h"

#include <algorithm>

namespace host
{
namespace
{

void AnswerMedia(WebKitURISchemeRequest* request, gpointer server) noexcept
{
    // `server` is the &media_ pointer given at registration, so it points into this object.
    services::AnswerMediaSchemeRequest(request, *static_cast<const services::MediaServer*>(server));
}

} // namespace

// store_ is declared before flags_, so it is built from the path before LoadSaveFlags reads it.
HostServices::HostServices(std::string settings_path, PostJsonFn post)
    : store_(std::move(settings_path)), flags_(store_.LoadSaveFlags()), post_(std::move(post))
{
}

std::optional<double> HostServices::LoadZoomLevel() const
{
    const auto permille = store_.LoadZoom();
    if (!permille)
        return std::nullopt;
    // Stored as thousandths: 1250 gives 1.25, and 100 is raised to 250, giving 0.25.
    return std::clamp<std::uint32_t>(*permille, 250, 5000) / 1000.0;
}

void HostServices::Handle(RequestType type, const std::string& message, GtkWindow* owner)
{
    const std::string id = JsonStringField(message, "id");
    switch (type)
    {
    case RequestType::kPick:
    {
        const PickMode mode = PickModeFor(JsonStringField(message, "mode"), JsonStringField(message, "kind"));
        const PickResult result =
            ShowFileDialog(owner, mode, JsonStringField(message, "filter"), JsonStringField(message, "title"),
                           JsonStringField(message, "defaultName"));
        post_(PickReply(id, result.cancel, result.paths));
        return;
    }
    case RequestType::kOpenPath:
        post_(ActionReply(id, OpenPathWithDesktop(owner, JsonStringField(message, "path"))));
        return;
    case RequestType::kOpenUrl:
        post_(ActionReply(id, OpenUrlWithDesktop(owner, JsonStringField(message, "url"))));
        return;
    case RequestType::kMapFolder:
    {
        // The loopback server starts with the first mapping: pages that map nothing open no port.
        const std::string prefix =
            media_http_.Start() ? media_http_.Prefix() : std::string(services::kMediaSchemePrefix);
        // When the loopback server cannot start, the mapping reply falls back to the media
        // scheme's own prefix.
        post_(HandleMapFolder(message, media_, prefix));
        return;
    }
    case RequestType::kClipboard:
        // A write replies with its own result. Any other op reads, and that reply always reports
        // success, carrying an empty text when the clipboard holds none.
        if (JsonStringField(message, "op") == "write")
        {
            post_(ClipboardReply(id, ClipboardWriteText(JsonStringField(message, "text")), ""));
            return;
        }
        // The text may come back before this call returns, when this process owns the clipboard.
        ClipboardReadText([post = post_, id](const std::string& text) { post(ClipboardReply(id, true, text)); });
        return;
    case RequestType::kWinpref:
        post_(HandleWinPref(message, flags_, store_));
        return;
    case RequestType::kRelaunchAdmin:
        // A root GUI cannot reach the user's display session, and nothing here needs root: the
        // request is refused and the window stays.
        post_(ActionReply(id, false));
        return;
    // Commands are routed to the window's runner before they could reach here; these cases only
    // keep the switch complete.
    case RequestType::kRun:
    case RequestType::kCancel:
        return;
    }
}

void HostServices::RegisterMediaScheme(WebKitWebContext* context)
{
    const std::string scheme(services::kMediaScheme);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Registered as secure and CORS-enabled, then given its handler, on the context the view will
    // use.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), AnswerMedia, &media_, nullptr);
}

void HostServices::AcceptDrops(GtkWidget* frame, GtkWidget* web_view)
{
    // Drops on the frame are posted as a drop event straight away; drags over the view are only
    // captured, for OnPageDrop.
    AcceptFileDrops(frame, [post = post_](const std::vector<std::string>& paths) { post(DropEvent(paths)); });
    page_drops_.Attach(web_view);
}

void HostServices::OnPageDrop()
{
    const std::vector<std::string> paths = page_drops_.Take();
    // An empty take, as when the page asks twice about one drag, posts nothing.
    if (!paths.empty())
        post_(DropEvent(paths));
}

void HostServices::Close()
{
    ClipboardStoreAtExit();
    media_.Clear();
}

} // namespace host

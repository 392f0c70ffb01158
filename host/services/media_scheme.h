// The web view's "media" scheme, answered by the media server: media://media.local/<id>/<path>.
// Pages can fetch and show images through it; WebKitGTK's media elements cannot read custom
// schemes, which is why the loopback HTTP server (media_http.h) exists beside it.
#pragma once

#include "host/services/media_server.h"

#include <string_view>

#include <webkit2/webkit2.h>

namespace host::services
{

inline constexpr std::string_view kMediaScheme = "media";
inline constexpr std::string_view kMediaSchemePrefix = "media://media.local/";

// Finishes `request` with the server's answer; a URI outside the prefix fails as not found.
void AnswerMediaSchemeRequest(WebKitURISchemeRequest* request, const MediaServer& server);

// The body of `response` as a stream WebKit can read: the in-memory bytes, or the open file.
[[nodiscard]] GInputStream* MediaBodyStream(MediaResponse& response, gint64* length);

} // namespace host::services

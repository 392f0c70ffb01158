/*
 * Answers the web view's media scheme requests through MediaServer::Serve. The URI path after the
 * fixed prefix and the request's Range header go in; the status, headers and body come back as a
 * WebKit scheme response. MediaBodyStream turns the body, whether held in memory or as an open
 * file, into a GInputStream with its length.
 */
#include "host/services/media_scheme.h"

#include "common/text.h"

#include <gio/gunixinputstream.h>

#include <string>

#include <libsoup/soup.h>

namespace host::services
{

GInputStream* MediaBodyStream(MediaResponse& response, gint64* length)
{
    // An open file is handed over whole: Release gives its descriptor to the Unix stream, which
    // closes it when done (the TRUE argument), so response no longer owns it.
    if (response.stream.Valid())
    {
        *length = static_cast<gint64>(response.stream_length);
        return g_unix_input_stream_new(response.stream.Release(), TRUE);
    }
    *length = static_cast<gint64>(response.body.size());
    // g_bytes_new copies the body, so the stream does not depend on response staying alive; the
    // local reference is dropped once the stream holds its own.
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    return stream;
}

void AnswerMediaSchemeRequest(WebKitURISchemeRequest* request, const MediaServer& server)
{
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (uri.size() <= kMediaSchemePrefix.size() || !common::StartsWithIgnoreAsciiCase(uri, kMediaSchemePrefix))
    {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not a media URL");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* range = request_headers ? soup_message_headers_get_one(request_headers, "Range") : nullptr;
    // A missing Range header is passed as empty, which ParseMediaRange rejects, so Serve answers
    // with the whole file.
    MediaResponse answer = server.Serve(uri.substr(kMediaSchemePrefix.size()), range ? range : "");

    gint64 length = 0;
    GInputStream* body = MediaBodyStream(answer, &length);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
    g_object_unref(body);
    // Content-Type is set through its own call, in addition to the copy appended with the other
    // headers below.
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), answer.reason.c_str());
    const std::string type = answer.Header("Content-Type");
    if (!type.empty())
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

} // namespace host::services

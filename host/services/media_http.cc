#include "host/services/media_http.h"

#include <array>
#include <cstdio>
#include <string>

#include <libsoup/soup.h>
#include <sys/random.h>
#include <unistd.h>

namespace host::services
{
namespace
{

constexpr std::size_t kStreamBlock = 262144;

// 128 random bits as 32 hexadecimal digits; empty when the system has no randomness to give.
std::string RandomToken()
{
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    while (got < bytes.size())
    {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n <= 0)
            return {};
        got += static_cast<std::size_t>(n);
    }
    std::string token;
    for (const unsigned char b : bytes)
    {
        std::array<char, 3> hex{};
        std::snprintf(hex.data(), hex.size(), "%02x", b);
        token += hex.data();
    }
    return token;
}

// A whole file being written out: one block is queued at a time, the next when it has been sent.
struct FileStream
{
    platform::UniqueFd fd;
    std::uint64_t length = 0;
    std::uint64_t offset = 0;
};

gboolean CutConnection(gpointer data) noexcept
{
    if (GIOStream* connection = soup_server_message_steal_connection(static_cast<SoupServerMessage*>(data)))
    {
        g_io_stream_close(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    return G_SOURCE_REMOVE;
}

void QueueNextBlock(SoupServerMessage* msg, FileStream* stream)
{
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    if (stream->offset >= stream->length)
    {
        soup_message_body_complete(body);
        return;
    }
    const std::uint64_t want = std::min<std::uint64_t>(kStreamBlock, stream->length - stream->offset);
    auto* block = static_cast<char*>(g_malloc(want));
    const ssize_t n = ::pread(stream->fd.Get(), block, want, static_cast<off_t>(stream->offset));
    if (n <= 0)
    {
        // The file shrank or failed under us: the promised length cannot be met, so the connection
        // is cut (outside this signal) rather than a short body sent as if it were whole.
        g_free(block);
        g_idle_add_full(G_PRIORITY_DEFAULT, CutConnection, g_object_ref(msg), g_object_unref);
        return;
    }
    stream->offset += static_cast<std::uint64_t>(n);
    soup_message_body_append_take(body, reinterpret_cast<guchar*>(block), static_cast<gsize>(n));
}

void OnWroteChunk(SoupServerMessage* msg, gpointer data) noexcept
{
    QueueNextBlock(msg, static_cast<FileStream*>(data));
}

void FreeStream(gpointer data)
{
    delete static_cast<FileStream*>(data);
}

void NotFound(SoupServerMessage* msg)
{
    soup_server_message_set_status(msg, 404, "Not Found");
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "not found", 9);
}

void Answer(SoupServerMessage* msg, const std::string& token_path, const MediaServer& server)
{
    GUri* uri = soup_server_message_get_uri(msg);
    std::string target = g_uri_get_path(uri);
    if (const char* query = g_uri_get_query(uri))
        target += std::string("?") + query;
    if (target.compare(0, token_path.size(), token_path) != 0)
        return NotFound(msg);

    SoupMessageHeaders* request_headers = soup_server_message_get_request_headers(msg);
    const char* range_value = soup_message_headers_get_one(request_headers, "Range");
    const std::string range = range_value ? range_value : "";
    // libsoup would otherwise cut a 200 answer to the range itself; the answer here is final.
    soup_message_headers_remove(request_headers, "Range");

    MediaResponse answer = server.Serve(std::string_view(target).substr(token_path.size()), range);
    soup_server_message_set_status(msg, static_cast<guint>(answer.status), answer.reason.c_str());
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    for (const auto& [name, value] : answer.headers)
    {
        if (name == "Content-Length")
            soup_message_headers_set_content_length(headers, static_cast<goffset>(std::stoull(value)));
        else
            soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    if (!answer.stream.Valid())
    {
        soup_message_body_append(body, SOUP_MEMORY_COPY, answer.body.data(), answer.body.size());
        soup_message_body_complete(body);
        return;
    }
    soup_message_body_set_accumulate(body, FALSE);
    auto* stream = new FileStream{std::move(answer.stream), answer.stream_length, 0};
    g_object_set_data_full(G_OBJECT(msg), "brennoway-file-stream", stream, FreeStream);
    g_signal_connect(msg, "wrote-chunk", G_CALLBACK(OnWroteChunk), stream);
    QueueNextBlock(msg, stream);
}

void OnRequest(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) noexcept
{
    auto* self = static_cast<std::pair<const std::string*, const MediaServer*>*>(data);
    try
    {
        Answer(msg, *self->first, *self->second);
    }
    catch (...)
    {
        soup_server_message_set_status(msg, 500, "Internal Server Error");
    }
}

void FreePair(gpointer data)
{
    delete static_cast<std::pair<const std::string*, const MediaServer*>*>(data);
}

} // namespace

MediaHttpServer::MediaHttpServer(const MediaServer& server) : server_(server) {}

MediaHttpServer::~MediaHttpServer()
{
    if (soup_ != nullptr)
    {
        soup_server_disconnect(soup_);
        g_object_unref(soup_);
    }
}

bool MediaHttpServer::Start()
{
    if (!prefix_.empty())
        return true;
    const std::string token = RandomToken();
    if (token.empty())
        return false;
    if (soup_ == nullptr)
    {
        // Raw paths: the media server decodes the path itself, once, after its own checks.
        soup_ = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "raw-paths", TRUE, nullptr));
        token_path_ = "/" + token + "/";
        soup_server_add_handler(soup_, nullptr, OnRequest,
                                new std::pair<const std::string*, const MediaServer*>(&token_path_, &server_),
                                FreePair);
    }
    if (!soup_server_listen_local(soup_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr))
        return false;
    GSList* uris = soup_server_get_uris(soup_);
    if (uris == nullptr)
        return false;
    const int port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    prefix_ = "http://127.0.0.1:" + std::to_string(port) + token_path_;
    return true;
}

} // namespace host::services

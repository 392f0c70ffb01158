// Serves files of folders the page has mapped, by URL, with byte ranges so that media can seek.
//
// The page maps a folder and gets a base URL "<prefix><id>/"; a request for "<prefix><id>/<path>"
// is answered from that folder. The transports (the web view's "media" scheme, the loopback HTTP
// server) strip their own prefix and hand the rest here; this class knows nothing of either.
//
// Answers, all with "Access-Control-Allow-Origin: *":
//   200  no usable Range header; files up to 8 MiB are read into memory, larger ones are handed
//        to the transport as an open descriptor to stream from, never read whole (with
//        MediaBody::kStreamed every 200 and 206 body is handed over so);
//   206  "bytes=a-b" or "bytes=a-" (a second range ignored); at most 4 MiB per answer; b < a gives
//        the one byte at a;
//   404  unmapped id, a path that is empty, absolute, holds a ".." segment or a NUL, names no
//        regular file, or leads (through symbolic links) outside the mapped folder;
//   416  a range starting at or past the end;
//   500  the file exists but cannot be read.
// The path is percent-decoded once; the query stays part of the name (so it normally gives 404).
//
// Window thread only: the maps need no lock, and mappings live as long as the object.
#pragma once

#include "platform/unique_fd.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host::services
{

inline constexpr std::uint64_t kMaxInMemoryFile = 8388608;
inline constexpr std::uint64_t kMaxRangeBytes = 4194304;

struct MediaResponse
{
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers; // in sending order
    std::string body;
    // Set instead of `body` for a whole file above kMaxInMemoryFile (and for every file body with
    // MediaBody::kStreamed): stream `stream_length` bytes from `stream_offset` of this descriptor.
    platform::UniqueFd stream;
    std::uint64_t stream_offset = 0;
    std::uint64_t stream_length = 0;

    [[nodiscard]] std::string Header(std::string_view name) const;
};

struct MapResult
{
    bool ok = false;
    std::string id;      // the folder's id when ok
    std::string message; // the user-visible reason when not ok
};

// How a file's bytes reach the transport.
enum class MediaBody
{
    kInMemoryWhenSmall, // small files and ranges read into `body`
    kStreamed,          // always the open file: a transport that many peers reach keeps its memory bounded
};

enum class MediaChannel
{
    kNotReady,
    kReady,
};

class MediaServer
{
public:
    // Maps the folder of `path` (a file maps its folder); the same folder always gets the same id.
    // A new folder needs a ready channel, since its URL would be useless otherwise.
    [[nodiscard]] MapResult MapFolder(std::string_view path, MediaChannel channel);

    // Answers the request for `rest`, the URL text after the transport's prefix ("<id>/<path>",
    // query included), with the request's Range header (empty when it had none).
    [[nodiscard]] MediaResponse Serve(std::string_view rest, std::string_view range_header,
                                      MediaBody body = MediaBody::kInMemoryWhenSmall) const;

    void Clear();

private:
    std::map<std::string, std::string> folders_;     // id -> folder path
    std::map<std::string, std::string> ids_by_path_; // folder path -> id
    std::uint64_t count_ = 0;
};

// Content type by the extension of `path` (the text after its last "."), in any letter case.
[[nodiscard]] std::string_view MediaContentType(std::string_view path);

// "%" and two hexadecimal digits become that byte; everything else, "+" and a lone "%" too, stays.
[[nodiscard]] std::string MediaPercentDecode(std::string_view text);

struct ByteRange
{
    std::uint64_t start = 0;
    std::uint64_t end = 0; // inclusive
};

// The first range of "bytes=a-b" / "bytes=a-" for a file of `size` bytes; nothing for a header the
// server answers with the whole file (absent, another unit, a suffix range "bytes=-n", no "-").
[[nodiscard]] std::optional<ByteRange> ParseMediaRange(std::string_view header, std::uint64_t size);

} // namespace host::services

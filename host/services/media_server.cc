/*
 * Maps local folders to short numeric ids and serves files beneath them for media requests.
 * MapFolder normalises a path and keeps one id per folder in folders_ and ids_by_path_. Serve
 * takes "<id>/<percent-encoded path>", rejects paths that could climb out of the folder, and opens
 * the file. It confirms through the descriptor that the file lies inside, then builds a 200, 206,
 * 404, 416 or 500 answer. The body is either read into memory or left as the open file, depending
 * on the MediaBody mode, the file's size and whether a range was asked.
 */
#include "host/services/media_server.h"

#include "common/i18n.h"
#include "common/text.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host::services
{
namespace
{

// Every answer Serve builds carries this header with the value "*".
constexpr std::string_view kAllowOrigin = "Access-Control-Allow-Origin";

// The Content-Length of 9 is the length of the "not found" body.
MediaResponse NotFound()
{
    MediaResponse r;
    r.status = 404;
    r.reason = "Not Found";
    r.headers = {{"Content-Type", "text/plain"}, {"Content-Length", "9"}, {std::string(kAllowOrigin), "*"}};
    r.body = "not found";
    return r;
}

MediaResponse ServerError()
{
    MediaResponse r;
    r.status = 500;
    r.reason = "Internal Server Error";
    r.headers = {{"Content-Length", "0"}, {std::string(kAllowOrigin), "*"}};
    return r;
}

// A relative path that cannot leave its folder by its text alone.
bool IsAcceptableRelativePath(std::string_view path)
{
    // Rejects empty paths, absolute paths and paths containing NUL, then any segment that is
    // exactly "..": "a/../b" fails, while "a/..b" and "a//b" pass.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    // The loop runs while start <= size, so the last segment is checked too, even an empty one
    // after a trailing slash.
    while (start <= path.size())
    {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (path.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// Reads exactly `length` bytes at `offset`; false on a failed or short read.
bool ReadExactly(int fd, std::uint64_t offset, std::uint64_t length, std::string& out)
{
    // The string is sized first and filled in place. A zero return from pread means the file ended
    // early, which fails rather than yielding a short body.
    out.resize(length);
    std::uint64_t done = 0;
    while (done < length)
    {
        const ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::uint64_t>(n);
    }
    return true;
}

std::string RealPath(const std::string& path)
{
    // realpath allocates its result with malloc, so it is freed with std::free; a folder that
    // cannot be resolved yields an empty string.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// Where the open descriptor really leads, links and all; checked on the descriptor itself so that
// a link swapped in after the check cannot redirect the read.
bool IsInside(int fd, const std::string& folder)
{
    const std::string root = RealPath(folder);
    if (root.empty())
        return false;
    std::array<char, PATH_MAX> target{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // One byte is held back because readlink does not add a terminator; the link
    // /proc/self/fd/<fd> names the file the descriptor actually opened.
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
    if (n <= 0)
        return false;
    const std::string_view opened(target.data(), static_cast<std::size_t>(n));
    if (root == "/")
        return true;
    // The match must end at a separator: with root /m/a, the path /m/a/x.mp4 is inside, but
    // /m/ab/x.mp4 and /m/a itself are not.
    return opened.size() > root.size() && opened.substr(0, root.size()) == root && opened[root.size()] == '/';
}

std::uint64_t ParseDecimal(std::string_view text)
{
    // Skips leading spaces and tabs and reads digits up to the first other character; text with no
    // digits yields 0.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        // A number past 2^64 saturates: such a start lies past every file and gets 416.
        if (value > (UINT64_MAX - digit) / 10)
            return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

// Returns the first header whose name matches, ignoring ASCII case, or an empty string when none
// does.
std::string MediaResponse::Header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (common::EqualsIgnoreAsciiCase(key, name))
            return value;
    return {};
}

MapResult MediaServer::MapFolder(std::string_view path, MediaChannel channel)
{
    if (path.empty())
        return {false, {}, std::string(common::i18n::Tr("路径为空"))};
    std::error_code ec;
    std::filesystem::path full(path);
    // A relative path is resolved against the current directory, then normalised and stripped of
    // trailing slashes, so "/m/a/" and "/m/./a" get the same id.
    if (full.is_relative())
        full = std::filesystem::current_path(ec) / full;
    std::string folder = full.lexically_normal().string();
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    struct stat st
    {
    };
    if (::stat(folder.c_str(), &st) != 0)
        return {false, {}, std::string(common::i18n::Tr("路径不存在"))};
    // A file maps the folder holding it: "/m/a.mp4" gives "/m", and "/a.mp4" gives "/".
    if (!S_ISDIR(st.st_mode))
    {
        const std::size_t slash = folder.rfind('/');
        folder.resize(slash == 0 ? 1 : slash);
    }
    // Linux names are case-sensitive: /m/A and /m/a are two folders and keep two ids.
    if (const auto found = ids_by_path_.find(folder); found != ids_by_path_.end())
        return {true, found->second, {}};
    // While the channel is not ready, folders already mapped still return their ids, but no new id
    // is issued.
    if (channel == MediaChannel::kNotReady)
        return {false, {}, std::string(common::i18n::Tr("媒体通道尚未就绪"))};
    // Ids are the decimal values of a rising counter, starting at "1"; Clear leaves count_ as it
    // is.
    std::string id = std::to_string(++count_);
    folders_[id] = folder;
    ids_by_path_[folder] = id;
    return {true, id, {}};
}

MediaResponse MediaServer::Serve(std::string_view rest, std::string_view range_header, MediaBody body) const
{
    // rest has the form "<id>/<path>": "3/clips/a%20b.mp4" looks up folder "3" and decodes the
    // path to "clips/a b.mp4".
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
        return NotFound();
    const auto folder = folders_.find(std::string(rest.substr(0, slash)));
    if (folder == folders_.end())
        return NotFound();
    // The path is decoded before it is checked, so an encoded "%2e%2e" segment is caught as "..".
    const std::string relative = MediaPercentDecode(rest.substr(slash + 1));
    if (!IsAcceptableRelativePath(relative))
        return NotFound();
    const std::string& root = folder->second;
    // After MapFolder, only the root "/" ends in a slash, so this avoids a doubled separator
    // there.
    const std::string full = root.back() == '/' ? root + relative : root + "/" + relative;

    // O_NONBLOCK so that a FIFO planted in the folder cannot hang the window thread in open().
    platform::UniqueFd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    // A missing, misnamed, looping or overlong path answers 404; any other open failure, such as
    // denied access, answers 500.
    if (!fd)
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG ? NotFound()
                                                                                              : ServerError();
    struct stat st
    {
    };
    // Only a regular file whose descriptor resolves inside the folder is served; a directory,
    // device or FIFO answers 404. Blocking mode is restored afterwards for the reads that follow.
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || !IsInside(fd.Get(), root))
        return NotFound();
    ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);

    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::string type(MediaContentType(full));
    const auto range = ParseMediaRange(range_header, size);

    MediaResponse r;
    if (!range)
    {
        // Without a range, a file of at most kMaxInMemoryFile bytes is read into memory, but only
        // in kInMemoryWhenSmall mode; otherwise the open descriptor travels with the answer from
        // offset 0.
        if (size <= kMaxInMemoryFile && body == MediaBody::kInMemoryWhenSmall)
        {
            if (!ReadExactly(fd.Get(), 0, size, r.body))
                return ServerError();
        }
        else
        {
            r.stream = std::move(fd);
            r.stream_length = size;
        }
        r.status = 200;
        r.reason = "OK";
        r.headers = {{"Content-Type", type},
                     {"Content-Length", std::to_string(size)},
                     {"Accept-Ranges", "bytes"},
                     {std::string(kAllowOrigin), "*"},
                     {"Cache-Control", "no-cache"}};
        return r;
    }
    // A start at or past the end of the file answers 416, with the file's size in Content-Range.
    if (range->start >= size)
    {
        r.status = 416;
        r.reason = "Range Not Satisfiable";
        r.headers = {{"Content-Range", "bytes */" + std::to_string(size)},
                     {"Content-Length", "0"},
                     {std::string(kAllowOrigin), "*"}};
        return r;
    }
    // Example: size 1,000 and "bytes=100-" give start 100, end 999, last 999 and count 900, sent
    // as "bytes 100-999/1000". A range longer than kMaxRangeBytes is cut to that many bytes from
    // start.
    std::uint64_t last = std::min(std::max(range->end, range->start), size - 1);
    if (last - range->start + 1 > kMaxRangeBytes)
        last = range->start + kMaxRangeBytes - 1;
    const std::uint64_t count = last - range->start + 1;
    // In kStreamed mode a range is streamed from the descriptor at start; in any other mode it is
    // read into memory, whatever its size.
    if (body == MediaBody::kStreamed)
    {
        r.stream = std::move(fd);
        r.stream_offset = range->start;
        r.stream_length = count;
    }
    else if (!ReadExactly(fd.Get(), range->start, count, r.body))
    {
        return ServerError();
    }
    r.status = 206;
    r.reason = "Partial Content";
    r.headers = {{"Content-Type", type},
                 {"Content-Length", std::to_string(count)},
                 {"Content-Range",
                  "bytes " + std::to_string(range->start) + "-" + std::to_string(last) + "/" + std::to_string(size)},
                 {"Accept-Ranges", "bytes"},
                 {std::string(kAllowOrigin), "*"},
                 {"Cache-Control", "no-cache"}};
    return r;
}

void MediaServer::Clear()
{
    folders_.clear();
    ids_by_path_.clear();
}

std::string_view MediaContentType(std::string_view path)
{
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".png", "image/png"},       {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},       {".bmp", "image/bmp"},      {".webp", "image/webp"},
        {".tif", "image/tiff"},      {".tiff", "image/tiff"},    {".ico", "image/x-icon"},
        {".svg", "image/svg+xml"},   {".mp4", "video/mp4"},      {".m4v", "video/mp4"},
        {".mov", "video/quicktime"}, {".webm", "video/webm"},    {".mkv", "video/x-matroska"},
        {".avi", "video/x-msvideo"}, {".wmv", "video/x-ms-wmv"}, {".flv", "video/x-flv"},
        {".ts", "video/mp2t"},       {".mp3", "audio/mpeg"},     {".wav", "audio/wav"},
        {".flac", "audio/flac"},     {".aac", "audio/aac"},      {".m4a", "audio/aac"},
        {".ogg", "audio/ogg"},       {".wma", "audio/x-ms-wma"},
    };
    // Only the text after the last dot counts, lowercased: "A.MP4" gives video/mp4, while
    // "/d.x/file" falls through to application/octet-stream.
    const std::size_t dot = path.rfind('.');
    if (dot != std::string_view::npos)
    {
        const std::string extension = common::AsciiLower(path.substr(dot));
        for (const auto& [ext, type] : kTypes)
            if (extension == ext)
                return type;
    }
    return "application/octet-stream";
}

std::string MediaPercentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // Only a % followed by two hex digits is decoded. "%zz" or a trailing "%4" stays as
        // written, and "+" is not turned into a space.
        if (text[i] == '%' && i + 2 < text.size() && common::HexDigitValue(text[i + 1]) >= 0 &&
            common::HexDigitValue(text[i + 2]) >= 0)
        {
            out += static_cast<char>(common::HexDigitValue(text[i + 1]) * 16 + common::HexDigitValue(text[i + 2]));
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

std::optional<ByteRange> ParseMediaRange(std::string_view header, std::uint64_t size)
{
    constexpr std::string_view kUnit = "bytes=";
    if (!common::StartsWithIgnoreAsciiCase(header, kUnit))
        return std::nullopt;
    const std::string_view bounds = header.substr(kUnit.size());
    const std::size_t dash = bounds.find('-');
    // A suffix range such as "bytes=-500" has the dash first and yields no range, so Serve sends
    // the whole file.
    if (dash == std::string_view::npos || dash == 0)
        return std::nullopt;
    ByteRange range;
    range.start = ParseDecimal(bounds.substr(0, dash));
    const std::string_view end = bounds.substr(dash + 1);
    // An open end means the last byte: "bytes=100-" on a 1,000-byte file ends at 999. An empty
    // file gives end 0, and its start of 0 then draws 416.
    range.end = end.empty() ? (size == 0 ? 0 : size - 1) : ParseDecimal(end);
    return range;
}

} // namespace host::services

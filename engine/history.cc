/*
 * Reads, appends to and rewrites the history file of finished downloads, one tab-separated,
 * percent-encoded line per entry after a tag line. FormatHistoryLine and ParseHistoryLine turn an
 * entry into a line and back. ReadLocked streams the file, parses each line on its own, keeps the
 * newest kMaxHistoryEntries good entries and counts every line. Load, Append and Forget each take
 * lock_ before touching the file and keep lines_ as the known line count, which decides when
 * Append compacts the file through RewriteLocked instead of appending.
 */
#include "engine/history.h"

#include "common/text.h"
#include "engine/credentials.h"
#include "engine/engine.h"
#include "platform/file.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <charconv>
#include <deque>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine
{
namespace
{

// Written as the first line of every file; it has a single field, so ParseHistoryLine skips it as
// no entry.
constexpr std::string_view kHistoryTag = "BRENNOWAY-HISTORY/1";
constexpr std::size_t kFields = 5;
// Past the bound by this many lines, the file is cut back to the bound.
constexpr std::size_t kCompactSlack = kMaxHistoryEntries / 10;
// A file this large is read no further: the bound cannot need more.
constexpr std::uint64_t kMaxReadBytes = std::uint64_t{kMaxHistoryEntries + kCompactSlack} * kMaxHistoryLine;

// Decoded text that is well-formed UTF-8 with no control character; empty otherwise.
std::optional<std::string> CleanText(std::string_view field)
{
    // A field whose escapes decode to a control byte or to ill-formed UTF-8 is refused as a whole
    // rather than repaired.
    std::string text = PercentDecodeBytes(field);
    if (common::HasControlCharacter(text) || common::SanitizeUtf8(text) != text)
        return std::nullopt;
    return text;
}

// Signs are refused up front because from_chars would take '-' for the signed finish time; twenty
// characters is the length of the largest unsigned 64-bit number.
template <typename T> std::optional<T> Number(std::string_view field)
{
    T value{};
    if (field.empty() || field.size() > 20 || field.front() == '-' || field.front() == '+')
        return std::nullopt;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || end != field.data() + field.size())
        return std::nullopt;
    return value;
}

// The folder to create before writing: "/a/b/history" gives "/a/b", while a file directly under
// "/" or a bare name gives an empty string, and then no folder is made.
std::string ParentOf(const std::string& file)
{
    const std::size_t cut = file.find_last_of('/');
    return cut == std::string::npos || cut == 0 ? std::string() : file.substr(0, cut);
}

} // namespace

std::string FormatHistoryLine(const HistoryEntry& entry)
{
    // A negative finish time is written as 0, so every written line parses back with a number.
    std::string line = std::to_string(entry.finished > 0 ? entry.finished : 0);
    line.append("\t").append(std::to_string(entry.size));
    line.append("\t").append(PercentEncodeBytes(entry.name));
    line.append("\t").append(PercentEncodeBytes(LinkWithoutCredentials(entry.link)));
    line.append("\t").append(PercentEncodeBytes(entry.path));
    return line;
}

std::optional<HistoryEntry> ParseHistoryLine(std::string_view line)
{
    if (line.size() > kMaxHistoryLine)
        return std::nullopt;
    std::string_view fields[kFields];
    std::size_t count = 0;
    for (std::size_t start = 0;;)
    {
        const std::size_t tab = line.find('\t', start);
        // A sixth field ends the parse before it is stored, so the array never overflows; the tag
        // line, with one field, fails the count check below.
        if (count == kFields)
            return std::nullopt;
        fields[count++] = line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        if (tab == std::string_view::npos)
            break;
        start = tab + 1;
    }
    if (count != kFields)
        return std::nullopt;
    HistoryEntry entry;
    const std::optional<std::int64_t> finished = Number<std::int64_t>(fields[0]);
    const std::optional<std::uint64_t> size = Number<std::uint64_t>(fields[1]);
    std::optional<std::string> name = CleanText(fields[2]);
    std::optional<std::string> link = CleanText(fields[3]);
    std::optional<std::string> path = CleanText(fields[4]);
    if (!finished || !size || !name || !link || !path)
        return std::nullopt;
    // A path names a file in a folder; a link is one the engine would have taken.
    if (path->size() < 2 || path->front() != '/' || path->back() == '/' || CheckLink(*link) != LinkCheck::kAccepted)
        return std::nullopt;
    entry.finished = *finished;
    entry.size = *size;
    entry.name = std::move(*name);
    // The link is stripped again, so a login written into the file by hand never reaches an entry.
    entry.link = LinkWithoutCredentials(*link);
    entry.path = std::move(*path);
    return entry;
}

std::vector<HistoryEntry> History::ReadLocked(std::size_t& lines) const
{
    lines = 0;
    std::deque<HistoryEntry> kept;
    // O_NOFOLLOW and the S_ISREG check refuse a symlink or anything but a plain file; the result
    // is then empty and lines stays 0.
    platform::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st
    {
    };
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    std::string line;
    bool overlong = false; // the current line passed the bound: skipped up to its end
    std::uint64_t total = 0;
    char buffer[64 * 1024];
    const auto end_line = [&]
    {
        // Every line counts, good or not, so Forget can tell whether the file holds anything
        // besides the tag and entries.
        ++lines;
        if (!overlong)
        {
            if (std::optional<HistoryEntry> entry = ParseHistoryLine(line))
            {
                kept.push_back(std::move(*entry));
                // Each entry past the bound drops the oldest, so only the newest
                // kMaxHistoryEntries survive.
                if (kept.size() > kMaxHistoryEntries)
                    kept.pop_front();
            }
        }
        line.clear();
        overlong = false;
    };
    // The limit is checked per chunk, so the read may pass kMaxReadBytes by at most one buffer.
    while (total < kMaxReadBytes)
    {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<std::uint64_t>(n);
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        while (!chunk.empty())
        {
            const std::size_t eol = chunk.find('\n');
            const std::string_view part = chunk.substr(0, eol);
            if (!overlong)
            {
                // Once a line passes kMaxHistoryLine its text is dropped and the rest up to the
                // next break is ignored, which keeps memory per line bounded.
                if (line.size() + part.size() > kMaxHistoryLine)
                {
                    overlong = true;
                    line.clear();
                }
                else
                {
                    line.append(part);
                }
            }
            if (eol == std::string_view::npos)
                break;
            end_line();
            chunk.remove_prefix(eol + 1);
        }
    }
    // A last line without its line break was cut short by a crash: it counts, but is no entry.
    if (!line.empty() || overlong)
        ++lines;
    return {std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end())};
}

std::vector<HistoryEntry> History::Load()
{
    if (file_.empty())
        return {};
    std::scoped_lock lock(lock_);
    return ReadLocked(lines_);
}

bool History::RewriteLocked(const std::vector<HistoryEntry>& entries)
{
    std::string text(kHistoryTag);
    text.push_back('\n');
    for (const HistoryEntry& entry : entries)
        text.append(FormatHistoryLine(entry)).push_back('\n');
    const std::string folder = ParentOf(file_);
    if (!folder.empty() && !platform::CreatePrivateDirectory(folder))
        return false;
    if (!platform::WritePrivateFileAtomic(file_, text))
        return false;
    // One line for the tag plus one per entry.
    lines_ = entries.size() + 1;
    return true;
}

bool History::Append(const HistoryEntry& entry)
{
    if (file_.empty())
        return false;
    const std::string line = FormatHistoryLine(entry);
    if (line.size() > kMaxHistoryLine)
        return false; // it would be skipped when read back
    std::scoped_lock lock(lock_);
    // Compacts once the count reaches the bound plus a tenth: with lines_ at 11000, the newest
    // 9999 entries read plus this one (10000 in all) are rewritten, and lines_ becomes 10001.
    // lines_ stays 0 until Load or a write sets it.
    if (lines_ >= kMaxHistoryEntries + kCompactSlack)
    {
        std::size_t lines = 0;
        std::vector<HistoryEntry> entries = ReadLocked(lines);
        if (entries.size() >= kMaxHistoryEntries)
            entries.erase(entries.begin(),
                          entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - kMaxHistoryEntries + 1));
        entries.push_back(entry);
        return RewriteLocked(entries);
    }
    const std::string folder = ParentOf(file_);
    if (!folder.empty() && !platform::CreatePrivateDirectory(folder))
        return false;
    platform::UniqueFd fd(::open(file_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    struct stat st
    {
    };
    // Refuses a file that is not regular or belongs to another user; fchmod then sets 0600 even on
    // a file that already existed.
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    (void)::fchmod(fd.Get(), 0600);
    std::string text;
    if (st.st_size == 0)
        text.append(kHistoryTag).push_back('\n');
    else
    {
        // A line cut short by a crash must not swallow this one.
        char last = '\n';
        if (::pread(fd.Get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
            text.push_back('\n');
    }
    text.append(line).push_back('\n');
    if (!platform::WriteFully(fd.Get(), text) || ::fdatasync(fd.Get()) != 0)
        return false;
    // Two lines when the tag went in with the entry. A break added after a cut-short line adds
    // none, since reading already counted that line.
    lines_ += st.st_size == 0 ? 2 : 1;
    return true;
}

void History::Forget(const std::vector<std::string>& paths)
{
    if (file_.empty() || paths.empty())
        return;
    // Views into `paths`, which stays alive for the whole call.
    const std::unordered_set<std::string_view> gone(paths.begin(), paths.end());
    std::scoped_lock lock(lock_);
    std::size_t lines = 0;
    std::vector<HistoryEntry> entries = ReadLocked(lines);
    const std::size_t before = entries.size();
    std::erase_if(entries, [&gone](const HistoryEntry& entry) { return gone.contains(entry.path); });
    // Nothing to drop and nothing bad to clean out: the file stays as it is.
    if (entries.size() == before && lines == before + 1)
        return;
    // A missing file reads as zero lines, which fails the test above; without this check, Forget
    // would create a file holding only the tag.
    if (!platform::PathExists(file_))
        return;
    (void)RewriteLocked(entries);
}

} // namespace engine

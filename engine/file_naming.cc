/*
 * Derives a file name for a download and claims a path for it in the download folder.
 * DeriveFileName takes the name from a Content-Disposition header, then from a suggested name,
 * then from the URL's last path piece, and SanitizeFileName makes it usable on disk.
 * MakeUniquePath recreates the folder when it is gone. Then, under the table lock, it gives
 * PickUniquePath a claim test that skips names held in the table or by records and creates the
 * file exclusively. PickUniquePath walks numbered and time-stamped variants until one is claimed
 * or creation fails.
 */
#include "engine/file_naming.h"

#include "common/text.h"
#include "engine/engine_state.h"
#include "platform/file.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine
{
namespace
{

constexpr std::string_view kDefaultName = "download";
constexpr std::string_view kReplacedChars = "\"*/:<>?\\|";
// IsReserved matches these against the stem before the last dot, in any case: "Aux.log" has the
// stem "aux" and is reserved, while "com1.tar.gz" has the stem "com1.tar" and is not.
constexpr std::array<std::string_view, 22> kReservedNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9",
};

bool IsReserved(std::string_view name)
{
    const std::string lower = common::AsciiLower(name);
    const std::size_t dot = lower.rfind('.');
    const std::string_view stem = std::string_view(lower).substr(0, dot);
    for (const std::string_view reserved : kReservedNames)
        if (stem == reserved)
            return true;
    return false;
}

// The last extension, dot included, when it is short enough to survive shortening.
std::string_view KeptExtension(std::string_view name)
{
    // An extension longer than kMaxKeptExtensionUnits is dropped whole, not cut, so the shortened
    // name then keeps none. A name whose only dot is its first character is all extension.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    const std::string_view ext = name.substr(dot);
    return common::Utf16Length(ext) <= kMaxKeptExtensionUnits ? ext : std::string_view{};
}

std::string Shorten(std::string name)
{
    // Two limits, checked in turn: UTF-16 units first, then bytes. Each pass cuts the stem and
    // puts the kept extension back, and the byte pass takes that extension again from the already
    // shortened name.
    if (common::Utf16Length(name) > kMaxNameUnits)
    {
        const std::string ext(KeptExtension(name));
        const std::size_t keep = kMaxNameUnits - common::Utf16Length(ext);
        name = std::string(common::Utf8PrefixByUtf16Units(name, keep)) + ext;
    }
    if (name.size() > kMaxNameBytes)
    {
        const std::string ext(KeptExtension(name));
        name = std::string(common::Utf8PrefixByBytes(name, kMaxNameBytes - ext.size())) + ext;
    }
    return name;
}

// The decoded text of the first parameter of Content-Disposition that yields a name.
std::string NameFromDisposition(std::string_view disposition)
{
    // Parameter names are found in a lowered copy, but the value is cut from the original text at
    // the offset found, so the name keeps its case. filename*= wins, and filename= is read only
    // when filename*= yields nothing.
    const std::string lower = common::AsciiLower(disposition);
    std::string name;
    if (const std::size_t at = lower.find("filename*="); at != std::string::npos)
    {
        std::string_view value = disposition.substr(at + 10);
        // The charset and language before '' are ignored: the bytes are always read as UTF-8.
        if (const std::size_t quotes = value.find("''"); quotes != std::string_view::npos)
            value = value.substr(quotes + 2);
        value = value.substr(0, value.find(';'));
        name = PercentDecode(common::TrimView(value));
    }
    if (name.empty())
    {
        if (const std::size_t at = lower.find("filename="); at != std::string::npos)
        {
            std::string_view value = common::TrimView(disposition.substr(at + 9));
            // A quoted value ends at the next quote, and no escapes are read. With no closing
            // quote, the value runs to the end of the header with its leading quote, which
            // SanitizeFileName later turns into '_'. An unquoted value ends at ';'.
            if (!value.empty() && value.front() == '"')
            {
                const std::size_t close = value.find('"', 1);
                if (close != std::string_view::npos)
                    value = value.substr(1, close - 1);
            }
            else
            {
                value = value.substr(0, value.find(';'));
            }
            name = PercentDecode(common::TrimView(value));
        }
    }
    return name;
}

} // namespace

std::string PercentDecode(std::string_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
    {
        // Only a '%' followed by two hex digits is decoded: "a%20b" gives "a b", while "%zz", or a
        // '%' in the last two characters, stays literal.
        if (text[i] == '%' && i + 2 < text.size())
        {
            const int hi = common::HexDigitValue(text[i + 1]);
            const int lo = common::HexDigitValue(text[i + 2]);
            if (hi >= 0 && lo >= 0)
            {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 3;
                continue;
            }
        }
        bytes.push_back(text[i]);
        ++i;
    }
    // An encoded zero byte ends the text there.
    if (const std::size_t nul = bytes.find('\0'); nul != std::string::npos)
        bytes.resize(nul);
    return common::SanitizeUtf8(bytes);
}

std::string SanitizeFileName(std::string_view text)
{
    // Order matters here. The path part goes first, trailing spaces and dots go before the empty
    // check, and the reserved prefix is added before shortening. Example: "../a:b. " keeps "a:b.
    // ", then becomes "a_b. ", then "a_b".
    const std::size_t slash = text.find_last_of("/\\");
    if (slash != std::string_view::npos)
        text = text.substr(slash + 1);
    std::string name = common::SanitizeUtf8(text);
    for (char& c : name)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || kReplacedChars.find(c) != std::string_view::npos)
            c = '_';
    }
    while (!name.empty() && (name.back() == ' ' || name.back() == '.'))
        name.pop_back();
    if (name.empty())
        return std::string(kDefaultName);
    if (IsReserved(name))
        name.insert(name.begin(), '_');
    name = Shorten(std::move(name));
    // A target with the record's ending would be taken for a record (or a record's temporary file)
    // of another download, overwritten by it and deleted with it.
    if (name.ends_with(".bnw") || name.ends_with(".bnw.tmp"))
        name.push_back('_');
    return name;
}

std::string DeriveFileName(std::string_view content_disposition, std::string_view url)
{
    return DeriveFileName(content_disposition, url, {});
}

std::string DeriveFileName(std::string_view content_disposition, std::string_view url, std::string_view suggested)
{
    std::string name;
    if (!content_disposition.empty())
        name = NameFromDisposition(content_disposition);
    if (name.empty())
        name = common::TrimView(suggested);
    if (name.empty() && !url.empty())
    {
        // A fragment is deliberately not removed: only the query goes.
        std::string_view path = url.substr(0, url.find('?'));
        const std::size_t slash = path.find_last_of("/\\");
        if (slash != std::string_view::npos)
            path = path.substr(slash + 1);
        name = PercentDecode(path);
    }
    return SanitizeFileName(name);
}

std::string FallbackFileName()
{
    // Local time to the second, zero-padded year, month and day, a dash, then hour, minute and
    // second, so two calls in the same second give the same name.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "download-%04d%02d%02d-%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return buffer;
}

std::string PickUniquePath(std::string_view folder, std::string_view name,
                           const std::function<Claim(const std::string&)>& claim)
{
    const auto try_name = [&folder, &claim](const std::string& candidate_name, bool& stop) -> std::string
    {
        std::string candidate = common::JoinPath(folder, candidate_name);
        switch (claim(candidate))
        {
        case Claim::kClaimed:
            stop = true;
            return candidate;
        case Claim::kFailed:
            stop = true; // nothing can be created here; the transfer reports it
            return {};
        case Claim::kTaken:
            break;
        }
        return {};
    };
    const auto numbered = [](std::string_view base, int n, std::string_view ext)
    { return std::string(base) + " (" + std::to_string(n) + ")" + std::string(ext); };

    // Tries the name, then "base (n)ext" for n from 1 to kMaxUniqueSuffix, then the time-stamped
    // name and its numbered forms. The first kClaimed or kFailed stops the walk. "a.tar.gz" next
    // tries "a.tar (1).gz". If every try is taken, the path stays empty.
    bool stop = false;
    std::string path = try_name(std::string(name), stop);
    const std::size_t dot = name.rfind('.');
    const std::string_view base = name.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
    for (int n = 1; n <= kMaxUniqueSuffix && !stop; ++n)
        path = try_name(numbered(base, n, ext), stop);
    // The time-stamped name is shared by every task named in the same second, so it is numbered too.
    const std::string fallback = FallbackFileName();
    if (!stop)
        path = try_name(fallback, stop);
    for (int n = 1; n <= kMaxUniqueSuffix && !stop; ++n)
        path = try_name(numbered(fallback, n, {}), stop);
    return path;
}

bool EnsureDownloadFolder(DownloadEngine::State& state)
{
    struct stat st
    {
    };
    // Any entry at the folder path counts as present and clears the report flag, so a later
    // disappearance is reported again. The exchange below lets one caller print per disappearance.
    if (::stat(state.folder.c_str(), &st) == 0)
    {
        state.folder_gone_reported.store(false);
        return true;
    }
    const int why = errno;
    if (!state.folder_gone_reported.exchange(true))
        std::fprintf(stderr, "brennoway: the download folder %s is gone (%s); it is created again for new downloads\n",
                     state.folder.c_str(), std::strerror(why));
    if (platform::CreateDirectories(state.folder))
        return true;
    // When the folder was only missing, the errno left by the creation stands; for any other stat
    // error, stat's own errno is restored.
    errno = why == ENOENT ? errno : why;
    return false;
}

bool InDownloadFolder(const DownloadEngine::State& state, const std::string& path)
{
    // True only when the path is the folder joined with its own last component, so a path in a
    // subfolder, in another folder or with no '/' fails.
    const std::size_t slash = path.rfind('/');
    return slash != std::string::npos && common::JoinPath(state.folder, path.substr(slash + 1)) == path;
}

std::string MakeUniquePath(DownloadEngine::State& state, DownloadTask& task, std::string_view name, int* error)
{
    int failed_with = 0;
    // Outside the table lock: it may touch the disk, and no other task's path depends on it.
    if (!EnsureDownloadFolder(state))
        failed_with = errno;
    std::scoped_lock lock(state.table_lock);
    const auto exists = [](const std::string& path)
    {
        struct stat st
        {
        };
        // lstat, so a dangling link at a candidate's record name still counts as taken.
        return ::lstat(path.c_str(), &st) == 0;
    };
    // Removed tasks still finishing hold their path until they are released.
    const auto claim = [&state, &task, &exists, &failed_with](const std::string& candidate)
    {
        if (state.table.PathHeldLocked(candidate, &task) || exists(candidate + ".bnw") ||
            exists(candidate + ".bnw.tmp"))
            return Claim::kTaken;
        // Created here, exclusively: the name is ours the moment it is handed out, whatever else
        // creates files in the folder.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0)
        {
            ::close(fd);
            // Clears an error left by the folder check or by an earlier candidate; the empty file
            // stays on disk as the claim.
            failed_with = 0;
            return Claim::kClaimed;
        }
        if (errno == EEXIST)
            return Claim::kTaken;
        failed_with = errno;
        return Claim::kFailed;
    };
    state.table.SetPathLocked(task, PickUniquePath(state.folder, name, claim));
    if (error != nullptr)
        *error = task.path.get().empty() ? failed_with : 0;
    return task.path;
}

std::string NameFromLink(std::string_view url)
{
    return DeriveFileName({}, url);
}

} // namespace engine

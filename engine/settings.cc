/*
 * Reads, writes and checks the engine's settings. ParseSettings walks the text line by line and
 * keeps only known keys whose values pass the same range and form checks that a change must pass;
 * FormatSettings writes every key after a tag line, in the form ParseSettings reads back.
 * LoadSettings and SaveSettings wrap them with the platform's file calls, and an empty file name
 * means no file: defaults on load, false on save. CheckDownloadDir adds a disk check to the
 * folder's form check.
 */
#include "engine/settings.h"

#include "common/text.h"
#include "engine/credentials.h"
#include "platform/file.h"
#include "platform/paths.h"

#include <charconv>

namespace engine
{
namespace
{

constexpr std::string_view kSettingsTag = "# Brennoway engine settings";
constexpr std::size_t kMaxFolderBytes = 4000;

// Signs and empty text are refused up front, so a negative maxActive never parses. from_chars must
// consume the whole text, so "12x" is refused. A uint64 value with too many digits fails with an
// out-of-range error.
template <typename T> std::optional<T> Number(std::string_view text)
{
    T value{};
    if (text.empty() || text.size() > 20 || text.front() == '-' || text.front() == '+')
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The form of a folder alone, without looking at the disk.
bool WellFormedFolder(std::string_view folder)
{
    // An empty folder passes. Otherwise the folder passes only when sanitizing leaves it
    // unchanged, so any byte sequence that is not UTF-8 fails.
    return folder.empty() || (folder.front() == '/' && folder.size() <= kMaxFolderBytes &&
                              !common::HasControlCharacter(folder) && common::SanitizeUtf8(folder) == folder);
}

} // namespace

// Returns an empty string on success, else the first message that applies. The form checks run
// before the disk calls, so a malformed path is never created.
std::string CheckDownloadDir(std::string_view folder)
{
    if (folder.empty())
        return {};
    if (folder.front() != '/')
        return "downloadDir must be an absolute path";
    if (folder.size() > kMaxFolderBytes)
        return "downloadDir is too long";
    if (common::HasControlCharacter(folder) || common::SanitizeUtf8(folder) != folder)
        return "downloadDir holds a control character or is not UTF-8";
    const std::string path(folder);
    if (!platform::CreateDirectories(path) || !platform::IsWritableDirectory(path))
        return "downloadDir cannot be created or written: " + path;
    return {};
}

std::string CheckSettingsChange(const SettingsChange& change)
{
    // Only the first failing field is reported; when maxActive is valid, the downloadDir result is
    // returned as is.
    if (change.maxActive && (*change.maxActive < kMinActiveTasks || *change.maxActive > kMaxActiveTasks))
        return "maxActive must be " + std::to_string(kMinActiveTasks) + ".." + std::to_string(kMaxActiveTasks);
    if (change.downloadDir)
        return CheckDownloadDir(*change.downloadDir);
    return {};
}

std::string DefaultSettingsFile()
{
    const std::string folder = platform::ConfigFolder();
    return folder.empty() ? std::string() : folder + "/engine.ini";
}

std::string DefaultHistoryFile()
{
    const std::string folder = platform::StateFolder();
    return folder.empty() ? std::string() : folder + "/history";
}

EngineSettings ParseSettings(std::string_view text)
{
    EngineSettings settings;
    while (!text.empty())
    {
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // A last line without a newline takes the rest of the text, which ends the loop.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        // Handles files saved with CRLF line endings.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // The first '=' splits the line, so "downloadDir=/a=b" gives the value "/a=b".
        const std::size_t eq = line.find('=');
        if (line.empty() || line.front() == '#' || eq == std::string_view::npos)
            continue;
        const std::string_view key = common::TrimView(line.substr(0, eq));
        const std::string_view value = common::TrimView(line.substr(eq + 1));
        // Unknown keys are skipped. A later valid line for the same key overrides an earlier one,
        // while an invalid later line leaves the earlier value.
        if (key == "speedLimit")
        {
            if (const auto n = Number<std::uint64_t>(value))
                settings.speedLimit = *n;
        }
        else if (key == "maxActive")
        {
            if (const auto n = Number<std::int32_t>(value); n && *n >= kMinActiveTasks && *n <= kMaxActiveTasks)
                settings.maxActive = *n;
        }
        else if (key == "downloadDir")
        {
            // The value is decoded first, matching the encoding FormatSettings applies, and only
            // then checked.
            if (std::string folder = PercentDecodeBytes(value); WellFormedFolder(folder))
                settings.downloadDir = std::move(folder);
        }
        else if (key == "notify")
        {
            // Only the exact text "1" or "0" is taken; "true" keeps the default.
            if (value == "1" || value == "0")
                settings.notify = value == "1";
        }
    }
    return settings;
}

std::string FormatSettings(const EngineSettings& settings)
{
    std::string text(kSettingsTag);
    text.append("\nspeedLimit=").append(std::to_string(settings.speedLimit));
    text.append("\nmaxActive=").append(std::to_string(settings.maxActive));
    text.append("\ndownloadDir=").append(PercentEncodeBytes(settings.downloadDir));
    text.append("\nnotify=").append(settings.notify ? "1" : "0");
    text.append("\n");
    return text;
}

EngineSettings LoadSettings(const std::string& file)
{
    if (file.empty())
        return {};
    return ParseSettings(platform::ReadSmallFile(file));
}

bool SaveSettings(const std::string& file, const EngineSettings& settings)
{
    if (file.empty())
        return false;
    // When the last slash is at position 0 or absent, there is no folder to create.
    const std::size_t cut = file.find_last_of('/');
    if (cut != std::string::npos && cut > 0 && !platform::CreatePrivateDirectory(file.substr(0, cut)))
        return false;
    return platform::WritePrivateFileAtomic(file, FormatSettings(settings));
}

} // namespace engine

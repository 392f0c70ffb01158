#include "host/settings_store.h"

#include "common/text.h"
#include "platform/unique_fd.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host
{
namespace
{

constexpr const char* kGroup = "Settings";
constexpr std::string_view kDwordPrefix = "dword:";
// Far above what this program writes; a bigger file is not a settings file of ours.
constexpr std::size_t kMaxFileSize = 1 << 20;
// As the kernel allows, so a loop of links ends.
constexpr int kMaxLinks = 40;

struct KeyFileUnref
{
    void operator()(GKeyFile* file) const { g_key_file_unref(file); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileUnref>;

struct GFree
{
    void operator()(gchar* text) const { g_free(text); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

std::string FolderOf(const std::string& path)
{
    const GCharPtr folder(g_path_get_dirname(path.c_str()));
    return folder.get();
}

void WriteStderr(std::string_view text)
{
    while (!text.empty())
    {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One line per store, however often it is read.
void SayRefused(const std::string& path, std::string_view why, bool& said)
{
    if (said)
        return;
    said = true;
    WriteStderr("brennoway: settings: " + path + " " + std::string(why) + "; the defaults are used\n");
}

// The file `path` leads to through symbolic links (it may not exist yet); empty on a loop.
std::string ResolveLinks(std::string path)
{
    for (int hops = 0; hops <= kMaxLinks; ++hops)
    {
        struct stat st
        {
        };
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        std::array<char, PATH_MAX> target{};
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
            return {};
        const std::string_view text(target.data(), static_cast<std::size_t>(n));
        path = text.front() == '/' ? std::string(text) : common::JoinPath(FolderOf(path), text);
    }
    return {};
}

// The text of the file at `path` (links followed), opened without blocking. Nothing when it is
// missing or cannot be read; nothing and `refusal` set when it is not a regular file.
std::optional<std::string> ReadSettingsText(const std::string& path, std::string& refusal)
{
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    // Checked before opening, so that a device is never opened, and again on the descriptor, for
    // a file swapped in between.
    if (!S_ISREG(st.st_mode))
    {
        refusal = "is not a regular file";
        return std::nullopt;
    }
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return std::nullopt;
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
    {
        refusal = "is not a regular file";
        return std::nullopt;
    }
    std::string text;
    std::array<char, 16384> block{};
    for (;;)
    {
        const ssize_t n = ::read(fd.Get(), block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return text;
        text.append(block.data(), static_cast<std::size_t>(n));
        if (text.size() > kMaxFileSize)
        {
            refusal = "is larger than " + std::to_string(kMaxFileSize) + " bytes";
            return std::nullopt;
        }
    }
}

// The parsed file, or null when it is missing, refused or unparsable (every value then reads as
// absent).
KeyFilePtr LoadForReading(const std::string& path, bool& said)
{
    std::string refusal;
    const auto text = ReadSettingsText(path, refusal);
    if (!refusal.empty())
        SayRefused(path, refusal, said);
    if (!text)
        return nullptr;
    KeyFilePtr file(g_key_file_new());
    if (!g_key_file_load_from_data(file.get(), text->data(), text->size(), G_KEY_FILE_NONE, nullptr))
        return nullptr;
    return file;
}

std::optional<std::uint32_t> ReadDword(GKeyFile* file, const char* key)
{
    if (file == nullptr)
        return std::nullopt;
    gchar* raw = g_key_file_get_value(file, kGroup, key, nullptr);
    if (raw == nullptr)
        return std::nullopt;
    auto value = ParseDword(raw);
    g_free(raw);
    return value;
}

struct Entry
{
    const char* key;
    std::uint32_t value;
};

// Loads what is there (keeping keys and comments we do not know), sets the entries and replaces the
// file in one rename in its own folder: through a link, the file the link leads to. A file that
// cannot be parsed is replaced by one holding only our entries; one that is not a regular file is
// left alone.
void WriteEntries(const std::string& path, std::initializer_list<Entry> entries, bool& said)
{
    const std::string target = ResolveLinks(path);
    if (target.empty())
        return SayRefused(path, "leads through too many symbolic links", said);
    struct stat st
    {
    };
    const bool exists = ::stat(target.c_str(), &st) == 0;
    std::string refusal;
    const auto text = exists ? ReadSettingsText(target, refusal) : std::nullopt;
    if (!refusal.empty())
        return SayRefused(path, refusal, said);
    KeyFilePtr file(g_key_file_new());
    if (text)
        g_key_file_load_from_data(file.get(), text->data(), text->size(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    for (const Entry& entry : entries)
        g_key_file_set_value(file.get(), kGroup, entry.key, FormatDword(entry.value).c_str());
    if (g_mkdir_with_parents(FolderOf(target).c_str(), 0700) != 0)
        return;
    gsize size = 0;
    const GCharPtr data(g_key_file_to_data(file.get(), &size, nullptr));
    const int mode = exists ? static_cast<int>(st.st_mode & 0777) : 0600;
    g_file_set_contents_full(
        target.c_str(), data.get(), static_cast<gssize>(size),
        static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_ONLY_EXISTING), mode,
        nullptr);
}

// Older versions kept the file under a folder of another name; it moves once, to `path`. A
// link moves as a link that still leads where it led.
void MoveFromOldPlace(std::string_view config_folder, std::string_view base_name, const std::string& path)
{
    struct stat st
    {
    };
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT)
        return;
    const std::string old_parent = common::JoinPath(config_folder, "Varn");
    const std::string old_folder = common::JoinPath(old_parent, base_name);
    const std::string old_path = common::JoinPath(old_folder, "settings.ini");
    if (::lstat(old_path.c_str(), &st) != 0)
        return;
    if (g_mkdir_with_parents(FolderOf(path).c_str(), 0700) != 0)
        return;
    if (S_ISLNK(st.st_mode))
    {
        std::array<char, PATH_MAX> target{};
        const ssize_t n = ::readlink(old_path.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
            return;
        std::string text(target.data(), static_cast<std::size_t>(n));
        if (text.front() != '/')
        {
            // Made absolute from the folder's real path: the old folder itself is about to go.
            const GCharPtr real(::realpath(old_folder.c_str(), nullptr));
            if (!real)
                return;
            text = std::filesystem::path(common::JoinPath(real.get(), text)).lexically_normal().string();
        }
        if (::symlink(text.c_str(), path.c_str()) != 0 || ::unlink(old_path.c_str()) != 0)
            return;
    }
    else if (::rename(old_path.c_str(), path.c_str()) != 0)
    {
        return;
    }
    // Only empty folders go.
    ::rmdir(old_folder.c_str());
    ::rmdir(old_parent.c_str());
}

std::uint32_t AsDword(int value)
{
    return static_cast<std::uint32_t>(value);
}

} // namespace

SettingsStore::SettingsStore(std::string path) : path_(std::move(path)) {}

std::string SettingsStore::PathFor(std::string_view base_name)
{
    return PathIn(g_get_user_config_dir(), base_name);
}

std::string SettingsStore::PathIn(std::string_view config_folder, std::string_view base_name)
{
    std::string path = common::JoinPath(common::JoinPath(config_folder, base_name), "settings.ini");
    MoveFromOldPlace(config_folder, base_name, path);
    return path;
}

SaveFlags SettingsStore::LoadSaveFlags() const
{
    const KeyFilePtr file = LoadForReading(path_, refusal_said_);
    SaveFlags flags;
    flags.save_size = ReadDword(file.get(), "SaveWinSize").value_or(1) != 0;
    flags.save_pos = ReadDword(file.get(), "SaveWinPos").value_or(1) != 0;
    return flags;
}

std::optional<StoredPlacement> SettingsStore::LoadPlacement() const
{
    const KeyFilePtr file = LoadForReading(path_, refusal_said_);
    if (!file)
        return std::nullopt;
    const auto x = ReadDword(file.get(), "WinX");
    const auto y = ReadDword(file.get(), "WinY");
    const auto w = ReadDword(file.get(), "WinW");
    const auto h = ReadDword(file.get(), "WinH");
    StoredPlacement placement;
    placement.pos_valid = x && y;
    placement.size_valid = w && h && *w != 0 && *h != 0;
    if (!placement.pos_valid && !placement.size_valid)
        return std::nullopt;
    placement.x = static_cast<std::int32_t>(x.value_or(0));
    placement.y = static_cast<std::int32_t>(y.value_or(0));
    placement.width = static_cast<std::int32_t>(w.value_or(0));
    placement.height = static_cast<std::int32_t>(h.value_or(0));
    placement.maximized = ReadDword(file.get(), "WinMax").value_or(0) != 0;
    return placement;
}

std::optional<std::uint32_t> SettingsStore::LoadZoom() const
{
    const KeyFilePtr file = LoadForReading(path_, refusal_said_);
    return ReadDword(file.get(), "ZoomPermille");
}

void SettingsStore::SavePlacement(const WindowPlacement& p, SaveFlags flags) const
{
    if (!flags.save_pos && !flags.save_size)
        return;
    if (p.width <= 0 || p.height <= 0)
        return;
    if (flags.save_pos && flags.save_size)
        WriteEntries(path_,
                     {{"WinX", AsDword(p.x)},
                      {"WinY", AsDword(p.y)},
                      {"WinW", AsDword(p.width)},
                      {"WinH", AsDword(p.height)},
                      {"WinMax", p.maximized ? 1u : 0u}},
                     refusal_said_);
    else if (flags.save_pos)
        WriteEntries(path_, {{"WinX", AsDword(p.x)}, {"WinY", AsDword(p.y)}}, refusal_said_);
    else
        WriteEntries(path_,
                     {{"WinW", AsDword(p.width)}, {"WinH", AsDword(p.height)}, {"WinMax", p.maximized ? 1u : 0u}},
                     refusal_said_);
}

void SettingsStore::SaveZoom(double factor) const
{
    WriteEntries(path_, {{"ZoomPermille", ZoomPermille(factor)}}, refusal_said_);
}

void SettingsStore::WriteSaveFlags(SaveFlags flags) const
{
    WriteEntries(path_, {{"SaveWinSize", flags.save_size ? 1u : 0u}, {"SaveWinPos", flags.save_pos ? 1u : 0u}},
                 refusal_said_);
}

std::uint32_t ZoomPermille(double factor)
{
    const double value = std::floor(factor * 1000.0 + 0.5);
    // Compared as doubles first: a NaN or a huge factor must not reach the integer conversion.
    if (!(value >= 250.0))
        return 250;
    if (value > 5000.0)
        return 5000;
    return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> ParseDword(std::string_view text)
{
    if (text.size() != kDwordPrefix.size() + 8 || text.substr(0, kDwordPrefix.size()) != kDwordPrefix)
        return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text.substr(kDwordPrefix.size()))
    {
        const int digit = common::HexDigitValue(c);
        if (digit < 0)
            return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value;
}

std::string FormatDword(std::uint32_t value)
{
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "dword:%08x", value);
    return text.data();
}

} // namespace host

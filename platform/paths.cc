/*
 * Works out the program's folders from environment variables, the XDG user-dirs file and
 * /proc/self/exe. Each function taking an EnvLookup has a twin that passes std::getenv, so tests
 * can supply their own environment. The download folder is picked in order:
 * BRENNOWAY_DOWNLOAD_DIR, then a writable "downloads" beside the executable, then the desktop's
 * download folder plus "Brennoway". Only ResolveDownloadFolder creates folders. Home-relative
 * values are expanded against HOME, which may be empty.
 */
#include "platform/paths.h"

#include "common/text.h"
#include "platform/file.h"

#include <cstdlib>

#include <unistd.h>

namespace platform
{
namespace
{

// Only a whole leading "$HOME", "${HOME}" or "~" component is replaced, so "$HOMEDIR/x" and
// "~user/x" stay as given. For example, "$HOME/Dl" with home "/home/a" gives "/home/a/Dl", and
// with an empty home it gives "/Dl".
std::string ExpandHome(std::string_view value, std::string_view home)
{
    if (value.starts_with("$HOME") && (value.size() == 5 || value[5] == '/'))
        return std::string(home) + std::string(value.substr(5));
    if (value.starts_with("${HOME}") && (value.size() == 7 || value[7] == '/'))
        return std::string(home) + std::string(value.substr(7));
    if (value.starts_with("~") && (value.size() == 1 || value[1] == '/'))
        return std::string(home) + std::string(value.substr(1));
    return std::string(value);
}

std::string StripTrailingSlashes(std::string path)
{
    // A lone "/" is kept so the root stays absolute; "/a//" becomes "/a".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// An absolute folder other than the home folder itself, or empty.
std::string UsableUserDir(std::string_view value, std::string_view home)
{
    std::string path = StripTrailingSlashes(ExpandHome(value, home));
    if (path.empty() || path.front() != '/')
        return {};
    // user-dirs.dirs disables a folder by naming the home folder itself, so that value counts as
    // none. Both sides are stripped first, so "$HOME/" against home "/h/" compares "/h" with "/h".
    if (!home.empty() && path == StripTrailingSlashes(std::string(home)))
        return {};
    return path;
}

std::string HomeFolder(const EnvLookup& env)
{
    const char* home = env("HOME");
    return home != nullptr ? std::string(home) : std::string();
}

} // namespace

std::string ExecutablePath()
{
    std::string buffer(4096, '\0');
    // readlink writes no terminating NUL. A result that fills all 4096 bytes may be cut off, so it
    // is refused.
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size())
        return {};
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

std::string ExecutableFolder()
{
    const std::string buffer = ExecutablePath();
    const std::size_t slash = buffer.rfind('/');
    if (slash == std::string::npos)
        return {};
    // For "/prog" the slash is at index 0, so the folder is "/" rather than empty.
    return slash == 0 ? std::string("/") : buffer.substr(0, slash);
}

std::string ParseUserDirsDownload(std::string_view text, std::string_view home)
{
    std::string found;
    while (!text.empty())
    {
        const std::size_t eol = text.find('\n');
        std::string_view line = common::TrimView(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (line.empty() || line.front() == '#')
            continue;
        constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
        if (!line.starts_with(kKey))
            continue;
        std::string_view rest = common::TrimView(line.substr(kKey.size()));
        if (rest.empty() || rest.front() != '=')
            continue;
        rest = common::TrimView(rest.substr(1));
        // An opening quote with no closing quote takes the rest of the line. A lone '"' is left as
        // it is and then fails the absolute-path test. Every assignment, even an unusable one,
        // overwrites any earlier result.
        if (rest.size() >= 2 && rest.front() == '"')
        {
            const std::size_t close = rest.find('"', 1);
            rest = close == std::string_view::npos ? rest.substr(1) : rest.substr(1, close - 1);
        }
        // The last assignment wins, as when the file is sourced by a shell.
        found = UsableUserDir(rest, home);
    }
    return found;
}

std::string XdgDownloadFolder(const EnvLookup& env)
{
    const std::string home = HomeFolder(env);
    if (const char* direct = env("XDG_DOWNLOAD_DIR"); direct != nullptr)
    {
        if (std::string path = UsableUserDir(direct, home); !path.empty())
            return path;
    }
    const char* config_home = env("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, and the home-based default is used instead.
    const std::string config = (config_home != nullptr && config_home[0] == '/') ? std::string(config_home)
                                                                                 : common::JoinPath(home, ".config");
    const std::string text = ReadSmallFile(common::JoinPath(config, "user-dirs.dirs"));
    if (std::string path = ParseUserDirsDownload(text, home); !path.empty())
        return path;
    return common::JoinPath(home, "Downloads");
}

std::string StateFolder(const EnvLookup& env)
{
    const char* state_home = env("XDG_STATE_HOME");
    if (state_home != nullptr && state_home[0] == '/')
        return std::string(state_home) + "/brennoway";
    const std::string home = HomeFolder(env);
    // Without HOME there is no fallback, so callers get an empty string.
    return home.empty() ? std::string() : home + "/.local/state/brennoway";
}

std::string StateFolder()
{
    return StateFolder([](const char* name) { return static_cast<const char*>(std::getenv(name)); });
}

std::string ConfigFolder(const EnvLookup& env)
{
    const char* config_home = env("XDG_CONFIG_HOME");
    if (config_home != nullptr && config_home[0] == '/')
        return std::string(config_home) + "/brennoway";
    const std::string home = HomeFolder(env);
    return home.empty() ? std::string() : home + "/.config/brennoway";
}

std::string ConfigFolder()
{
    return ConfigFolder([](const char* name) { return static_cast<const char*>(std::getenv(name)); });
}

std::string ResolveDownloadFolder(const EnvLookup& env, std::string_view exe_folder)
{
    // An empty value counts as unset. The result of CreateDirectories is not checked, so this path
    // is returned even when it cannot be made.
    if (const char* dir = env("BRENNOWAY_DOWNLOAD_DIR"); dir != nullptr && dir[0] != '\0')
    {
        std::string path = StripTrailingSlashes(dir);
        CreateDirectories(path);
        return path;
    }
    if (!exe_folder.empty())
    {
        std::string beside = common::JoinPath(exe_folder, "downloads");
        // A read-only install folder fails the writable test and falls through to the desktop's
        // folder.
        if (CreateDirectories(beside) && IsWritableDirectory(beside))
            return beside;
    }
    std::string path = common::JoinPath(XdgDownloadFolder(env), "Brennoway");
    CreateDirectories(path);
    return path;
}

std::string ResolveDownloadFolder()
{
    return ResolveDownloadFolder([](const char* name) { return static_cast<const char*>(std::getenv(name)); },
                                 ExecutableFolder());
}

} // namespace platform

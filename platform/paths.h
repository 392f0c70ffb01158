// Folders the program uses: the executable's own folder and the download folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform
{

// The running executable's full path, from /proc/self/exe; empty when it cannot be read.
[[nodiscard]] std::string ExecutablePath();
// Its folder, without a trailing "/"; empty when it cannot be read.
[[nodiscard]] std::string ExecutableFolder();

// Reads an environment variable; null when unset. Replaceable so the choice can be tested.
using EnvLookup = std::function<const char*(const char*)>;

// The XDG user download folder named by user-dirs.dirs text: the value of XDG_DOWNLOAD_DIR with a
// leading "$HOME" expanded; empty when the text names none (or names the home folder itself,
// which means the folder is disabled).
[[nodiscard]] std::string ParseUserDirsDownload(std::string_view text, std::string_view home);

// The desktop's download folder: XDG_DOWNLOAD_DIR from the environment, else from
// $XDG_CONFIG_HOME/user-dirs.dirs (or ~/.config/user-dirs.dirs), else ~/Downloads.
[[nodiscard]] std::string XdgDownloadFolder(const EnvLookup& env);

// The program's private state folder: $XDG_STATE_HOME/brennoway when that is an absolute path, else
// ~/.local/state/brennoway; empty without a home. Not created here.
[[nodiscard]] std::string StateFolder(const EnvLookup& env);
[[nodiscard]] std::string StateFolder();

// The program's settings folder: $XDG_CONFIG_HOME/brennoway when that is an absolute path, else
// ~/.config/brennoway; empty without a home. Not created here. (The window keeps its own settings
// elsewhere; this folder is the engine's.)
[[nodiscard]] std::string ConfigFolder(const EnvLookup& env);
[[nodiscard]] std::string ConfigFolder();

// The download folder, created with its parents: BRENNOWAY_DOWNLOAD_DIR when set and not empty;
// else <exe_folder>/downloads when it exists or can be created and is writable; else the desktop's
// download folder followed by "/Brennoway". A folder that cannot be created is still returned
// (target files then fail to open).
[[nodiscard]] std::string ResolveDownloadFolder(const EnvLookup& env, std::string_view exe_folder);
// The same for this process's environment and executable.
[[nodiscard]] std::string ResolveDownloadFolder();

} // namespace platform

// The browsers' host manifests: where each browser looks for them, what they say, and the per-user
// install ("brennoway-native-host --install-user") that writes them for this user's browsers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace native_host
{

enum class Browser
{
    kChromium, // also Google Chrome: the same manifest, another folder
    kFirefox,
};

// The manifest naming `program` (an absolute path) as the host.
[[nodiscard]] std::string ManifestJson(Browser browser, std::string_view program);

struct ManifestPlace
{
    Browser browser;
    std::string folder;
};

// This user's folders: $XDG_CONFIG_HOME (or ~/.config)/chromium and google-chrome
// NativeMessagingHosts, and ~/.mozilla/native-messaging-hosts. Empty without a home.
[[nodiscard]] std::vector<ManifestPlace> UserManifestPlaces(std::string_view home, std::string_view config_home);

// Writes (or with `remove` deletes) the manifests in each place, creating folders as needed.
// Returns 0, or 1 after naming on standard error each place that failed.
[[nodiscard]] int InstallForUser(bool remove);

} // namespace native_host

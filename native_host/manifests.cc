/*
 * Builds the JSON manifests that tell Chromium-family browsers and Firefox where the native host
 * program lies, and writes or deletes them in this user's folders. InstallForUser reads HOME and
 * XDG_CONFIG_HOME, takes the folder list from UserManifestPlaces, then for each place writes
 * ManifestJson naming this executable, or removes the file. Each path is reported on standard
 * output or standard error. A failure in one place does not stop the others; it only turns the
 * exit status to 1.
 */
#include "native_host/manifests.h"

#include "api/client/client.h"
#include "api/protocol/json.h"
#include "common/text.h"
#include "native_host/native_host.h"
#include "platform/file.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace native_host
{

std::string ManifestJson(Browser browser, std::string_view program)
{
    api::JsonWriter writer;
    writer.BeginObject();
    writer.String("name", kHostName);
    writer.String("description", "Brennoway download manager");
    writer.String("path", program);
    writer.String("type", "stdio");
    if (browser == Browser::kChromium)
    {
        writer.Key("allowed_origins").BeginArray();
        writer.String("chrome-extension://" + std::string(kChromiumExtensionId) + "/");
        writer.EndArray();
    }
    else
    {
        writer.Key("allowed_extensions").BeginArray();
        writer.String(kGeckoExtensionId);
        writer.EndArray();
    }
    writer.EndObject();
    return writer.Take() + "\n";
}

std::vector<ManifestPlace> UserManifestPlaces(std::string_view home, std::string_view config_home)
{
    // A relative or empty home yields no places, which InstallForUser reports as an error.
    if (home.empty() || home.front() != '/')
        return {};
    // Chromium and Chrome keep their profiles under $XDG_CONFIG_HOME when it is absolute.
    const std::string config = !config_home.empty() && config_home.front() == '/' ? std::string(config_home)
                                                                                  : common::JoinPath(home, ".config");
    return {
        {Browser::kChromium, common::JoinPath(config, "chromium/NativeMessagingHosts")},
        {Browser::kChromium, common::JoinPath(config, "google-chrome/NativeMessagingHosts")},
        {Browser::kFirefox, common::JoinPath(home, ".mozilla/native-messaging-hosts")},
    };
}

int InstallForUser(bool remove)
{
    const char* home = std::getenv("HOME");
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    const std::vector<ManifestPlace> places =
        UserManifestPlaces(home != nullptr ? home : "", config_home != nullptr ? config_home : "");
    if (places.empty())
    {
        api::WriteToStdHandle(STDERR_FILENO, "HOME is not set to an absolute path\n");
        return 1;
    }
    const std::string program = platform::ExecutablePath();
    if (program.empty())
    {
        api::WriteToStdHandle(STDERR_FILENO, "cannot tell where this program lies\n");
        return 1;
    }
    int status = 0;
    for (const ManifestPlace& place : places)
    {
        // Each file is named after the host, e.g. "<folder>/org.brennoway.native_host.json".
        const std::string path = common::JoinPath(place.folder, std::string(kHostName) + ".json");
        std::error_code error;
        bool done = false;
        // On removal, an already absent file counts as done: std::filesystem::remove returns false
        // without setting the error then.
        if (remove)
            done = std::filesystem::remove(path, error) || !error;
        else
        {
            // create_directories sets no error when the folder already exists, so only a real
            // failure skips the write.
            std::filesystem::create_directories(place.folder, error);
            done = !error && platform::WriteFileAtomic(path, ManifestJson(place.browser, program));
        }
        api::WriteToStdHandle(done ? STDOUT_FILENO : STDERR_FILENO,
                              (done ? (remove ? "removed " : "wrote ") : "failed: ") + path + "\n");
        // The loop goes on after a failure so every place is tried.
        if (!done)
            status = 1;
    }
    return status;
}

} // namespace native_host

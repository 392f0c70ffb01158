// Logins. A link may carry a user and password (`https://user:pass@host/…`); they are taken out of
// the link when the task is added, so the task's URL (shown in every listing, written in its resume
// record) never holds them. The engine offers them to the link's own host only, when it asks.
//
// To survive a restart they are kept apart from the download folder: one file per task in the user's
// private state folder ($XDG_STATE_HOME/brennoway/logins, else ~/.local/state/brennoway/logins; the
// folder 0700, each file 0600, written atomically). A file is named after the task's target path (a
// hash of it, so the name tells nothing), which is what a resume record is restored by; it is written
// when the task first gets its target and deleted when the task is done or removed with its files.
// A record written by an older version still has the login in its url= line: it is restored from
// there, moved into the store at once, and the record loses it at its next write.
//
// The request headers a task carries (engine/request_headers.h: cookies, Referer, User-Agent and the
// user's own) are kept the same way, in a second file of the same name with another ending.
#pragma once

#include "engine/internal.h"

#include <optional>
#include <string>
#include <string_view>

namespace engine
{

struct Credentials
{
    std::string user;
    std::string password;
    friend bool operator==(const Credentials&, const Credentials&) = default;
};

// "%XX" decoded (anything else kept as it is), and every byte but A-Z a-z 0-9 - . _ ~ escaped: the
// text of one line of the engine's own files.
[[nodiscard]] std::string PercentDecodeBytes(std::string_view text);
[[nodiscard]] std::string PercentEncodeBytes(std::string_view text);

// The link without its user information; `login` receives the user and password, percent-decoded,
// when the link names a user (a link with an empty user keeps none, but still loses the "@").
[[nodiscard]] std::string SplitCredentials(std::string_view url, std::optional<Credentials>& login);

class CredentialStore
{
public:
    // `folder` empty: logins are kept in memory only (no store could be found).
    explicit CredentialStore(std::string folder = {}) : folder_(std::move(folder)) {}

    // False when the login could not be written; the task still has it in memory.
    [[nodiscard]] bool Save(const std::string& target, const Credentials& login) const;
    [[nodiscard]] std::optional<Credentials> Load(const std::string& target) const;
    // `text` is the whole file of the task's request headers (FormatStoredHeaders); the reader
    // gets it back as written, or empty when there is none.
    [[nodiscard]] bool SaveHeaders(const std::string& target, const std::string& text) const;
    [[nodiscard]] std::string LoadHeaders(const std::string& target) const;
    // Both files of the task.
    void Forget(const std::string& target) const;
    [[nodiscard]] const std::string& Folder() const { return folder_; }

private:
    [[nodiscard]] std::string FileOf(const std::string& target, std::string_view ending = ".login") const;
    [[nodiscard]] bool WriteFile(const std::string& file, const std::string& text) const;
    std::string folder_;
};

// The default store folder for this user; empty without a home.
[[nodiscard]] std::string DefaultCredentialFolder();

} // namespace engine

// The history of finished downloads, so that a finished task is still listed after a restart.
//
// One file for the user ($XDG_STATE_HOME/brennoway/history: 0600, its folder 0700), one line an
// entry, oldest first: finish time (seconds since 1970), size, then the name, the link (never with a
// login) and the path, tab-separated, each percent-encoded so no line holds a tab, a line break or
// another control character. A finish appends its line; the file is rewritten (atomically) only
// when it grows past the bound by a tenth, keeping the last kMaxHistoryEntries, and when entries
// are forgotten (a done task removed, "clear done").
//
// The file is outside input: every line is parsed on its own and any line that is not exactly an
// entry (too long, a NUL or control character, ill-formed UTF-8, a relative path, a link that is
// not http(s), a number out of range, a line cut short) is skipped.
#pragma once

#include "engine/internal.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine
{

inline constexpr std::size_t kMaxHistoryEntries = 10000;
inline constexpr std::size_t kMaxHistoryLine = 16 * 1024;

struct HistoryEntry
{
    std::string name;
    std::string link;
    std::string path;
    std::uint64_t size = 0;
    std::int64_t finished = 0; // seconds since 1970
    friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// The line of an entry, without its line break; the link loses any login it carries.
[[nodiscard]] std::string FormatHistoryLine(const HistoryEntry& entry);
// The entry of one line (no line break); empty for anything else.
[[nodiscard]] std::optional<HistoryEntry> ParseHistoryLine(std::string_view line);

// The file's owner inside one engine. Its lock covers only its own file's reads and writes and is
// never held together with the table's.
class History
{
public:
    // `file` empty: nothing is kept.
    explicit History(std::string file = {}) : file_(std::move(file)) {}
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // The last kMaxHistoryEntries good entries, oldest first.
    [[nodiscard]] std::vector<HistoryEntry> Load();
    // False when the line could not be written.
    bool Append(const HistoryEntry& entry);
    // Drops every entry whose path is one of `paths`.
    void Forget(const std::vector<std::string>& paths);
    [[nodiscard]] const std::string& File() const { return file_; }

private:
    std::vector<HistoryEntry> ReadLocked(std::size_t& lines) const;
    bool RewriteLocked(const std::vector<HistoryEntry>& entries);

    std::string file_;
    std::mutex lock_;
    std::size_t lines_ = 0; // guarded by lock_; lines in the file as far as this engine knows
};

} // namespace engine

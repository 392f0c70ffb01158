// The tasks that have no target yet: queued, or paused before their first probe. A resume record
// needs a target, so these are kept in a file of their own beside the records in the download
// folder (.brennoway.queue, 0600), and an engine stopped any way, or killed, gives them back at its
// next start in their order. A task's login and request headers stay out of the file: they go to
// the private store (engine/credentials.h) under a key of the entry's place in the file.
//
// The file: a tag line, then one line an entry: "q" (queued) or "p" (paused), the link (never with a
// login), the expected digest and the suggested name, tab-separated and percent-encoded, and "1"
// when the store holds secrets for it. It is outside input: a line that is not exactly an entry is
// skipped.
#pragma once

#include "engine/engine.h"
#include "engine/internal.h"

#include <optional>
#include <string>
#include <string_view>

namespace engine
{

inline constexpr std::string_view kQueueFileName = ".brennoway.queue";

struct QueueEntry
{
    bool paused = false;
    std::string link;
    std::string checksum; // as the user gave it ("sha-256=<hex>"), or empty
    std::string suggested_name;
    bool secrets = false;
    friend bool operator==(const QueueEntry&, const QueueEntry&) = default;
};

[[nodiscard]] std::string FormatQueueLine(const QueueEntry& entry);
[[nodiscard]] std::optional<QueueEntry> ParseQueueLine(std::string_view line);

// Writes the file when the table's list changed since the last write, dropping it when no such task
// is left. Called by the periodic saver and by the stop.
void SaveQueue(DownloadEngine::State& engine);
// Appends the file's tasks to the table (links already listed are skipped); returns how many.
std::size_t RestoreQueue(DownloadEngine::State& engine);

} // namespace engine

// What the engine knows about the records it wrote: for each record path, the number of the newest
// copy written (copies are numbered when they are taken from the task, so an older copy never
// replaces a newer record) and a digest of the text on disk (so an unchanged record is not written
// again: ten thousand paused tasks cost no disk writes).
//
// The ledger stays bounded: the entry of a deleted record is kept only while a copy older than the
// deletion may still be on its way to disk; after that every copy is newer, so the entry says nothing
// any more and is dropped.
#pragma once

#include "engine/internal.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace engine
{

enum class FlushTarget
{
    kNo,
    kYes,
};

class RecordLedger
{
public:
    // Numbers a copy about to be taken; the copy must then go through Decide (or Abandon).
    std::uint64_t BeginCopy();
    // The copy numbered `sequence` will not be written.
    void Abandon(std::uint64_t sequence);

    enum class Verdict
    {
        kWrite,     // write it
        kUnchanged, // the record on disk already says this
        kOutdated,  // a newer copy was written, or the record was deleted after this copy
    };
    // Called by the writer of `path` while it holds the record's file lock, so that writers of one
    // path are decided in the order they write. Ends the copy. kWrite counts as written.
    Verdict Decide(const std::string& path, std::uint64_t sequence, std::string_view text, FlushTarget flush);
    // Decide without the file lock, for the answers that need no disk: true (copy ended) when the
    // copy is outdated or unchanged; false when it must be written, and then Decide follows under
    // the file lock. Spares an unchanged record even the lock file's creation.
    [[nodiscard]] bool SettleWithoutWriting(const std::string& path, std::uint64_t sequence, std::string_view text,
                                            FlushTarget flush);
    // A write that Decide allowed failed: the text on disk is unknown, so the next copy is written.
    void WriteFailed(const std::string& path);
    // The record of `path` is being deleted: every copy taken before now is outdated. Ends nothing.
    void Forget(const std::string& path);
    // A record found on disk at start, with its text.
    void Remember(const std::string& path, std::string_view text);

    // Records written so far; the tests' window into "nothing changed, nothing written".
    [[nodiscard]] std::uint64_t Writes() const;

private:
    struct Entry
    {
        std::uint64_t sequence = 0; // newest copy written, or the deletion's number
        std::size_t digest = 0;     // of the text on disk, when `known`
        bool known = false;
        bool flushed = false; // the target was flushed before that text was written
        bool deleted = false;
    };
    void EndCopyLocked(std::uint64_t sequence);
    void PruneLocked();

    mutable std::mutex mutex_;
    std::uint64_t next_sequence_ = 0;                // guarded by mutex_
    std::map<std::uint64_t, int> copies_in_flight_;  // guarded by mutex_
    std::unordered_map<std::string, Entry> entries_; // guarded by mutex_
    std::size_t deleted_entries_ = 0;                // guarded by mutex_
    std::size_t prune_at_ = 64;                      // guarded by mutex_
    std::uint64_t writes_ = 0;                       // guarded by mutex_
};

} // namespace engine

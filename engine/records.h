// Resume records. Every task with a target file P keeps P.bnw beside it: UTF-8 text, LF line ends,
//
//   BRENNOWAY/1
//   url=<url>
//   etag=<etag as sent>
//   lastModified=<value as sent>
//   size=<bytes>
//   range=<1|0>
//   segments=<n>
//   seg.<i>=<start>-<end>,<done>     one line per planned segment, i = 0 … n-1
//   checksum=<algorithm>=<hex>       only when the user gave an expected digest
//   done=<bytes>                     informational; the reader sums the segments
//
// A login never appears in a record (engine/credentials.h): the url= line holds the link without it.
// Older versions wrote the link as added, login included; such a record is still read, and the
// login is moved to the credential store when the task is restored.
//
// The first record is written by the probe that names the target (no plan yet, segments=0), the
// next as soon as the transfer has planned the segments, before any of them starts; a crash at any
// moment after the probe therefore leaves a record that restores the task (without a plan it plans
// afresh). It is replaced atomically (P.bnw.tmp, flush, rename), so a reader or a crash sees the old
// record or the new one. Before any record that counts progress is written (the periodic saves of
// running tasks included, and before the record of a completed download is deleted) the target's
// data is flushed (fdatasync), and the progress it counts was copied before that flush, so a record
// never counts bytes that are not yet on disk. The record itself is flushed before its rename; the
// folder is not, so a power cut may undo the last rename and leave the older record, which counts
// fewer bytes: those are fetched again.
#pragma once

#include "engine/engine_state.h"
#include "engine/internal.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace engine
{

inline constexpr std::string_view kRecordTag = "BRENNOWAY/1";
inline constexpr std::string_view kRecordSuffix = ".bnw";

// What a record holds, copied from a task under the table lock.
struct RecordData
{
    std::string path;
    std::string url;
    std::string etag;
    std::string last_modified;
    std::uint64_t size = 0;
    std::uint64_t done = 0;
    TaskState state = TaskState::kQueued;
    bool range = false;
    std::int32_t segment_count = 0;
    std::array<Segment, kMaxSegments> segment{};
    std::string checksum;       // "sha-256=<hex>"; empty: none
    std::uint64_t sequence = 0; // order of the copy; 0 = unordered
};

// A record read back, after the reader's checks (tag, URL, size). A record without a plan, or whose
// plan does not tile the file (see PlanTiles), comes back with segment_count 0: the task is restored
// and plans afresh.
struct ParsedRecord
{
    std::string url;
    std::string etag;
    std::string last_modified;
    std::uint64_t size = 0;
    bool range = false;
    std::int32_t segment_count = 0;
    std::array<Segment, kMaxSegments> segment{};
    std::string checksum; // as written; empty: none
};

// Call with table_lock held. The copy is numbered, so that it is never written over a newer one;
// it must then go to WriteRecord.
[[nodiscard]] RecordData CopyRecordLocked(DownloadEngine::State& engine, const DownloadTask& task);
// The record's text; empty when a value holds a CR or an LF, which would end its line early and
// could make the rest of the value read as lines of their own. Such a record is never written (links
// with control characters are refused at the add; this guards every other way in).
[[nodiscard]] std::string FormatRecord(const RecordData& data);
// Writes the record of `data` unless it has no path or is done or canceled; flushes the target
// first when told to. A failure is ignored: the next save tries again.
void WriteRecord(DownloadEngine::State& engine, const RecordData& data, FlushTarget flush);
// The same without ordering against other writers (for a record no engine writes).
void WriteRecord(const RecordData& data, FlushTarget flush);
// Parses record bytes; empty when the text is foreign or fails the checks.
[[nodiscard]] std::optional<ParsedRecord> ParseRecord(std::string_view bytes);
// Whether the first `count` segments cover bytes 0 … size − 1 exactly once, in any order, each
// within bounds and with no more progress than its length. No plan (count 0) tiles trivially.
[[nodiscard]] bool PlanTiles(std::uint64_t size, std::int32_t count, const std::array<Segment, kMaxSegments>& segment);

// Saves the record of a task the caller keeps alive (its worker, or a caller holding no pointer
// across unlocks must use CopyRecordLocked + WriteRecord instead).
void SaveRecord(DownloadEngine::State& engine, DownloadTask& task, FlushTarget flush);
// Every task not removed and in state queued, probing, downloading, paused or error. Records whose
// text did not change since it was written are not written again.
void SaveAllRecords(DownloadEngine::State& engine, FlushTarget flush);
// The periodic save: only tasks a worker owns, since no other task's record can change without a
// state change that saves it (pause, the end of an attempt). The target's data is flushed before
// each record, so that after a power loss no record counts bytes the disk never received.
void SaveRunningRecords(DownloadEngine::State& engine);
// Scans the download folder for records and appends one paused task per accepted record.
// Run before the engine is published. Returns the number of tasks created.
int RestoreRecords(DownloadEngine::State& engine);
// Deletes P.bnw, P.bnw.tmp and P, each ignoring failure.
void DeleteFilesOfPath(DownloadEngine::State& engine, const std::string& path);
// A completed download: flushes the target, then deletes P.bnw (P.bnw.tmp is left alone).
void DeleteRecordOfCompleted(DownloadEngine::State& engine, const std::string& path);

} // namespace engine

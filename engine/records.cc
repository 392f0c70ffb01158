#include "engine/records.h"

#include "common/text.h"
#include "engine/transfer_plan.h"
#include "platform/file.h"

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

namespace engine
{
namespace
{

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Leading decimal digits; saturates instead of wrapping, so a huge number never turns small.
std::uint64_t LeadingUnsigned(std::string_view text)
{
    std::uint64_t value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            break;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kU64Max - digit) / 10)
            return kU64Max;
        value = value * 10 + digit;
    }
    return value;
}

// An optional sign and leading decimal digits. The magnitude stops at 2^32, past every int32, so a
// number too large for its field still reads as out of range instead of wrapping into it.
std::int64_t LeadingSigned(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+'))
    {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const std::uint64_t magnitude = std::min<std::uint64_t>(LeadingUnsigned(text), 1ull << 32);
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

bool KeepsRecord(TaskState state)
{
    return state != TaskState::kDone && state != TaskState::kCanceled;
}

} // namespace

RecordData CopyRecordLocked(DownloadEngine::State& engine, const DownloadTask& task)
{
    RecordData data;
    data.sequence = engine.records.BeginCopy();
    data.path = task.path;
    data.url = task.url;
    data.etag = task.etag;
    data.last_modified = task.last_modified;
    data.size = task.size;
    data.done = task.done;
    data.state = task.state;
    data.range = task.range;
    data.segment_count = task.segment_count;
    data.segment = task.segment;
    if (task.checksum)
        data.checksum = FormatChecksum(*task.checksum);
    return data;
}

std::string FormatRecord(const RecordData& data)
{
    for (const std::string* value : {&data.url, &data.etag, &data.last_modified})
    {
        if (value->find_first_of("\r\n") != std::string::npos)
            return {};
    }
    std::string text;
    text.reserve(256 + data.url.size() + data.etag.size() + data.last_modified.size());
    text.append(kRecordTag).append("\n");
    text.append("url=").append(data.url).append("\n");
    text.append("etag=").append(data.etag).append("\n");
    text.append("lastModified=").append(data.last_modified).append("\n");
    text.append("size=").append(std::to_string(data.size)).append("\n");
    text.append("range=").append(data.range ? "1" : "0").append("\n");
    text.append("segments=").append(std::to_string(data.segment_count)).append("\n");
    for (int i = 0; i < data.segment_count && i < kMaxSegments; ++i)
    {
        const Segment& seg = data.segment[static_cast<std::size_t>(i)];
        text.append("seg.")
            .append(std::to_string(i))
            .append("=")
            .append(std::to_string(seg.start))
            .append("-")
            .append(std::to_string(seg.end))
            .append(",")
            .append(std::to_string(seg.done))
            .append("\n");
    }
    if (!data.checksum.empty())
        text.append("checksum=").append(data.checksum).append("\n");
    text.append("done=").append(std::to_string(data.done)).append("\n");
    return text;
}

void WriteRecord(const RecordData& data, FlushTarget flush)
{
    if (data.path.empty() || !KeepsRecord(data.state))
        return;
    if (flush == FlushTarget::kYes)
        platform::FlushFileData(data.path); // the target may not exist yet; nothing to flush then
    const std::string text = FormatRecord(data);
    if (!text.empty())
        (void)platform::WriteFileAtomic(data.path + std::string(kRecordSuffix), text);
}

void WriteRecord(DownloadEngine::State& engine, const RecordData& data, FlushTarget flush)
{
    if (data.path.empty() || !KeepsRecord(data.state))
    {
        engine.records.Abandon(data.sequence);
        return;
    }
    const std::string text = FormatRecord(data);
    if (text.empty())
    {
        engine.records.Abandon(data.sequence);
        return;
    }
    const std::string record_path = data.path + std::string(kRecordSuffix);
    if (engine.records.SettleWithoutWriting(record_path, data.sequence, text, flush))
        return;
    if (flush == FlushTarget::kYes)
        platform::FlushFileData(data.path);
    // Decided while this writer holds the record's file lock, so writers of one path are decided in
    // the order they write; a copy older than what is already written is dropped.
    const auto wanted = [&engine, &data, &record_path, &text, flush]
    { return engine.records.Decide(record_path, data.sequence, text, flush) == RecordLedger::Verdict::kWrite; };
    if (!platform::WriteFileAtomic(record_path, text, wanted))
    {
        // Nothing decided (no lock) or a failed write: either way the next save must try again.
        engine.records.Abandon(data.sequence);
        engine.records.WriteFailed(record_path);
    }
}

std::optional<ParsedRecord> ParseRecord(std::string_view bytes)
{
    std::vector<std::string_view> lines;
    while (true)
    {
        const std::size_t eol = bytes.find('\n');
        std::string_view line = bytes.substr(0, eol);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (eol == std::string_view::npos)
            break;
        bytes.remove_prefix(eol + 1);
    }
    if (lines.front() != kRecordTag)
        return std::nullopt;

    ParsedRecord record;
    std::int64_t segments = 0;
    bool lines_agree = true; // every segment line names a distinct planned index
    std::array<bool, kMaxSegments> seen{};
    std::vector<std::int64_t> indexes;
    for (std::size_t n = 1; n < lines.size(); ++n)
    {
        const std::string_view line = lines[n];
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        if (key == "url")
            record.url = common::SanitizeUtf8(value);
        else if (key == "etag")
            record.etag = common::SanitizeUtf8(value);
        else if (key == "lastModified")
            record.last_modified = common::SanitizeUtf8(value);
        else if (key == "checksum")
            record.checksum = common::SanitizeUtf8(value);
        else if (key == "size")
            record.size = LeadingUnsigned(value);
        else if (key == "range")
            record.range = LeadingSigned(value) != 0;
        else if (key == "segments")
            segments = LeadingSigned(value);
        else if (key.size() >= 4 && key.starts_with("seg."))
        {
            const std::int64_t index = LeadingSigned(key.substr(4));
            indexes.push_back(index);
            if (index < 0 || index >= kMaxSegments)
                continue;
            const auto slot = static_cast<std::size_t>(index);
            lines_agree = lines_agree && !seen[slot];
            seen[slot] = true;
            Segment seg;
            seg.start = LeadingUnsigned(value);
            if (const std::size_t dash = value.find('-'); dash != std::string_view::npos)
            {
                seg.end = LeadingUnsigned(value.substr(dash + 1));
                if (const std::size_t comma = value.find(',', dash + 1); comma != std::string_view::npos)
                    seg.done = LeadingUnsigned(value.substr(comma + 1));
            }
            record.segment[slot] = seg;
        }
    }
    for (const std::int64_t index : indexes)
        lines_agree = lines_agree && index >= 0 && index < segments;
    lines_agree = lines_agree && static_cast<std::int64_t>(indexes.size()) == segments;
    // Size 0 is no size, except for a download whose length the server does not tell: its one open
    // range comes back as it was written, and the resume fetches it from the first byte again.
    const bool open_range = lines_agree && !record.range && segments == 1 && record.segment[0].start == 0 &&
                            record.segment[0].end == kOpenEnd;
    if (record.url.empty() || (record.size == 0 && !open_range))
        return std::nullopt;
    record.segment_count = static_cast<std::int32_t>(std::clamp<std::int64_t>(segments, 0, kMaxSegments));
    // A plan that does not cover every byte exactly once would end "done" with holes, or write
    // outside the file: the task keeps its URL and target but plans afresh.
    if (!open_range && (!lines_agree || segments < 0 || segments > kMaxSegments ||
                        !PlanTiles(record.size, record.segment_count, record.segment)))
        record.segment_count = 0;
    // Entries beyond the planned count describe nothing; keep the table's "unused entries are zero".
    for (std::size_t i = static_cast<std::size_t>(record.segment_count); i < record.segment.size(); ++i)
        record.segment[i] = Segment{};
    return record;
}

bool PlanTiles(std::uint64_t size, std::int32_t count, const std::array<Segment, kMaxSegments>& segment)
{
    if (count == 0)
        return true;
    if (count < 0 || count > kMaxSegments)
        return false;
    // A vector of exactly `count` entries: GCC 12 at -O3 misreads a sort over part of a std::array
    // as indexing past its end (-Warray-bounds).
    std::vector<Segment> sorted(segment.begin(), segment.begin() + count);
    std::sort(sorted.begin(), sorted.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
    std::uint64_t next = 0;
    for (std::int32_t i = 0; i < count; ++i)
    {
        const Segment& s = sorted[static_cast<std::size_t>(i)];
        if (s.start != next || s.end < s.start || s.end >= size || s.done > s.end - s.start + 1)
            return false;
        next = s.end + 1;
    }
    return next == size;
}

void SaveRecord(DownloadEngine::State& engine, DownloadTask& task, FlushTarget flush)
{
    RecordData data;
    {
        std::scoped_lock lock(engine.table_lock);
        data = CopyRecordLocked(engine, task);
    }
    WriteRecord(engine, data, flush);
}

void SaveAllRecords(DownloadEngine::State& engine, FlushTarget flush)
{
    std::vector<RecordData> copies;
    {
        std::scoped_lock lock(engine.table_lock);
        engine.table.ForEachLocked(
            [&](const DownloadTask& task)
            {
                if (!task.removed && !task.path.get().empty() && KeepsRecord(task.state))
                    copies.push_back(CopyRecordLocked(engine, task));
            });
    }
    for (const RecordData& data : copies)
        WriteRecord(engine, data, flush);
}

void SaveRunningRecords(DownloadEngine::State& engine)
{
    std::vector<RecordData> copies;
    {
        std::scoped_lock lock(engine.table_lock);
        engine.table.ForEachRunningLocked(
            [&](const DownloadTask& task)
            {
                if (!task.removed && !task.path.get().empty() && KeepsRecord(task.state))
                    copies.push_back(CopyRecordLocked(engine, task));
            });
    }
    for (const RecordData& data : copies)
        WriteRecord(engine, data, FlushTarget::kYes);
}

namespace
{

// A record's temporary file without the record itself: the first record of a task, cut off by a
// crash after it was written but before it was renamed into place. When it reads as a whole record
// for a target that exists, it becomes the record; otherwise it is left as it is.
void AdoptOrphanTemporaries(const std::string& folder)
{
    constexpr std::string_view kTemporarySuffix = ".bnw.tmp";
    for (const std::string& found : platform::ListFileNames(folder))
    {
        if (found.size() <= kTemporarySuffix.size() || !found.ends_with(kTemporarySuffix))
            continue;
        const std::string temporary = common::JoinPath(folder, found);
        const std::string record = temporary.substr(0, temporary.size() - 4);
        const std::string target = record.substr(0, record.size() - kRecordSuffix.size());
        if (platform::PathExists(record) || !platform::IsRegularFile(target) ||
            !ParseRecord(platform::ReadSmallFile(temporary)))
            continue;
        (void)platform::RenameNoReplace(temporary, record);
    }
}

} // namespace

int RestoreRecords(DownloadEngine::State& engine)
{
    AdoptOrphanTemporaries(engine.folder);
    int restored = 0;
    for (const std::string& found : platform::ListFileNames(engine.folder))
    {
        // The name must be longer than the suffix: a bare ".bnw" would name the folder itself.
        if (found.size() <= kRecordSuffix.size() || !found.ends_with(kRecordSuffix))
            continue;
        const std::string record_path = common::JoinPath(engine.folder, found);
        const std::string bytes = platform::ReadSmallFile(record_path);
        if (bytes.empty())
            continue;
        std::optional<ParsedRecord> record = ParseRecord(bytes);
        if (!record)
            continue;
        const std::string target = record_path.substr(0, record_path.size() - kRecordSuffix.size());
        // Only a regular file can be the download: not a folder, and not a link, which could lead the
        // writes out of the download folder. The record stays for a later start.
        if (!platform::IsPlainFile(target))
            continue;

        auto task = std::make_unique<DownloadTask>(TaskState::kPaused, target);
        std::optional<Credentials> login;
        task->url = SplitCredentials(record->url, login);
        // A record of an older version holds the login in its link: into the store with it first,
        // then the record is written again without it.
        const bool migrate = login.has_value();
        if (migrate)
            (void)engine.logins.Save(target, *login);
        else
            login = engine.logins.Load(target);
        if (login)
            task->login = std::make_unique<Credentials>(std::move(*login));
        if (const std::string stored = engine.logins.LoadHeaders(target); !stored.empty())
            if (std::optional<RequestHeaders> headers = ParseStoredHeaders(stored, target))
                task->request_headers = std::make_unique<RequestHeaders>(std::move(*headers));
        if (std::optional<ExpectedDigest> expected = ParseChecksum(record->checksum))
            task->checksum = std::make_unique<ExpectedDigest>(std::move(*expected));
        task->etag = std::move(record->etag);
        task->last_modified = std::move(record->last_modified);
        task->size = record->size;
        task->range = record->range;
        task->segment_count = record->segment_count;
        task->segment = record->segment;
        // No name of its own: listings show the target's last part until a probe names it.
        std::uint64_t done = 0;
        for (int i = 0; i < task->segment_count; ++i)
            done += task->segment[static_cast<std::size_t>(i)].done;
        task->done = done;
        task->pause_event.Set();

        engine.records.Remember(record_path, bytes);
        RecordData rewrite;
        {
            std::scoped_lock lock(engine.table_lock);
            DownloadTask& added = *task;
            if (engine.table.AppendLocked(std::move(task)) == 0)
                continue;
            ++restored;
            if (migrate)
                rewrite = CopyRecordLocked(engine, added);
        }
        if (migrate)
            WriteRecord(engine, rewrite, FlushTarget::kNo);
    }
    return restored;
}

namespace
{

// Deletes the record of `path` so that no save can bring it back: a save that copied the task
// before now (a periodic save racing a completion or a remove) holds an older number and is
// dropped; one already writing finishes first, then its record is deleted.
bool ForgetRecord(DownloadEngine::State& engine, const std::string& path, platform::LeftoverTemporary leftover)
{
    const std::string record_path = path + std::string(kRecordSuffix);
    return platform::RemoveAtomicFile(
        record_path, [&engine, &record_path] { engine.records.Forget(record_path); }, leftover);
}

} // namespace

void DeleteFilesOfPath(DownloadEngine::State& engine, const std::string& path)
{
    if (path.empty())
        return;
    ForgetRecord(engine, path, platform::LeftoverTemporary::kRemove);
    engine.logins.Forget(path);
    platform::RemoveFile(path);
}

void DeleteRecordOfCompleted(DownloadEngine::State& engine, const std::string& path)
{
    if (path.empty())
        return;
    platform::FlushFileData(path);
    engine.logins.Forget(path);
    // A completed download deletes its record only; a leftover temporary file stays as it is.
    if (ForgetRecord(engine, path, platform::LeftoverTemporary::kKeep))
        return;
    // The folder no longer lets us delete it (made read-only, say). An empty record is skipped at
    // every start, so the finished file does not come back as a task to download again.
    (void)platform::TruncateToEmpty(path + std::string(kRecordSuffix));
}

} // namespace engine

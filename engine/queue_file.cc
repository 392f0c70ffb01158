/*
 * Keeps queued tasks that have no target yet across runs, in one private file plus per-place
 * entries in the login store. SaveQueue copies the qualifying tasks under the table lock, then,
 * under the queue-file lock alone, rewrites the store's keys and the file. RestoreQueue reads the
 * file back and appends its tasks to the table. Both share the queue-file fields `queue_written`
 * (the list change last written) and `queue_file_entries` (how many places the file and store may
 * hold). The table lock and the queue-file lock are taken one after the other, never together.
 */
#include "engine/queue_file.h"

#include "common/text.h"
#include "engine/credentials.h"
#include "engine/digest.h"
#include "engine/engine_state.h"
#include "engine/request_headers.h"
#include "platform/file.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine
{
namespace
{

// The file's first line must equal this exactly, or RestoreQueue reads nothing from the file.
constexpr std::string_view kQueueTag = "BRENNOWAY-QUEUE/1";
constexpr std::size_t kFields = 5;
// A longer line is skipped by ParseQueueLine without being split.
constexpr std::size_t kMaxQueueLine = std::size_t{16} * 1024;
// Far above any table a user keeps (a line is about a link long); a larger file is not read.
constexpr std::size_t kMaxQueueBytes = std::size_t{256} * 1024 * 1024;

// Empty when the decoded field holds a control character or bytes that UTF-8 sanitising would
// change, so a tab or newline smuggled in through percent-encoding never reaches a task.
std::optional<std::string> CleanText(std::string_view field)
{
    std::string text = PercentDecodeBytes(field);
    if (common::HasControlCharacter(text) || common::SanitizeUtf8(text) != text)
        return std::nullopt;
    return text;
}

std::string QueuePath(const DownloadEngine::State& engine)
{
    return common::JoinPath(engine.folder, kQueueFileName);
}

// The store key of the entry in place `index`: a new write reuses the keys of its places.
std::string SecretKey(const DownloadEngine::State& engine, std::size_t index)
{
    return QueuePath(engine) + "#" + std::to_string(index);
}

// The file without following a link, read whole up to the bound; empty otherwise.
std::string ReadQueueFile(const std::string& path)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO put in the file's place; fstat then refuses
    // anything but a regular file.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    struct stat st
    {
    };
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<std::uint64_t>(st.st_size) > kMaxQueueBytes)
        return {};
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size())
    {
        const ssize_t n = ::read(fd.Get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // The file may shrink between fstat and read; only the bytes actually read are kept.
    bytes.resize(got);
    return bytes;
}

// A snapshot of one task, copied under the table lock so that the store and file writes can run
// after that lock is released.
struct Kept
{
    QueueEntry entry;
    std::optional<Credentials> login;
    std::optional<RequestHeaders> headers;
};

} // namespace

std::string FormatQueueLine(const QueueEntry& entry)
{
    std::string line(entry.paused ? "p" : "q");
    line.append("\t").append(PercentEncodeBytes(LinkWithoutCredentials(entry.link)));
    line.append("\t").append(PercentEncodeBytes(entry.checksum));
    line.append("\t").append(PercentEncodeBytes(entry.suggested_name));
    line.append("\t").append(entry.secrets ? "1" : "0");
    return line;
}

std::optional<QueueEntry> ParseQueueLine(std::string_view line)
{
    if (line.empty() || line.size() > kMaxQueueLine)
        return std::nullopt;
    std::array<std::string_view, kFields> fields;
    std::size_t count = 0;
    for (std::size_t start = 0;;)
    {
        const std::size_t tab = line.find('\t', start);
        if (count == kFields)
            return std::nullopt;
        // An empty field counts too, so "q\tL\t\tN\t0" yields five fields with an empty checksum.
        // A sixth field is refused before it is stored.
        fields[count++] = line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        if (tab == std::string_view::npos)
            break;
        start = tab + 1;
    }
    if (count != kFields || (fields[0] != "q" && fields[0] != "p") || (fields[4] != "0" && fields[4] != "1"))
        return std::nullopt;
    QueueEntry entry;
    entry.paused = fields[0] == "p";
    entry.secrets = fields[4] == "1";
    std::optional<std::string> link = CleanText(fields[1]);
    std::optional<std::string> checksum = CleanText(fields[2]);
    std::optional<std::string> name = CleanText(fields[3]);
    // A link still carrying a login is refused: FormatQueueLine always strips it, so such a line
    // was not written by this code.
    if (!link || !checksum || !name || CheckLink(*link) != LinkCheck::kAccepted ||
        LinkWithoutCredentials(*link) != *link || (!checksum->empty() && !ParseChecksum(*checksum)))
        return std::nullopt;
    entry.link = std::move(*link);
    entry.checksum = std::move(*checksum);
    entry.suggested_name = std::move(*name);
    return entry;
}

void SaveQueue(DownloadEngine::State& engine)
{
    // A cheap first check: when the list has not changed since the last write, nothing is copied.
    std::uint64_t change = 0;
    {
        std::scoped_lock lock(engine.table_lock);
        change = engine.table.ListChangeLocked();
    }
    {
        std::scoped_lock lock(engine.queue_file_lock);
        if (change == engine.queue_written)
            return;
    }
    std::vector<Kept> kept;
    {
        std::scoped_lock lock(engine.table_lock);
        change = engine.table.ListChangeLocked();
        engine.table.ForEachLocked(
            [&](const DownloadTask& task)
            {
                const TaskState state = task.state;
                // Only live tasks with no path yet, in a queued, probing or paused state, are
                // kept. A probing task is written as queued.
                if (task.removed || !task.path.get().empty() ||
                    (state != TaskState::kQueued && state != TaskState::kProbing && state != TaskState::kPaused))
                    return;
                Kept item;
                item.entry.paused = state == TaskState::kPaused;
                item.entry.link = task.url;
                if (task.checksum)
                    item.entry.checksum = FormatChecksum(*task.checksum);
                item.entry.suggested_name = task.suggested_name.str();
                if (task.login)
                    item.login = *task.login;
                if (task.request_headers)
                    item.headers = *task.request_headers;
                item.entry.secrets = item.login.has_value() || item.headers.has_value();
                kept.push_back(std::move(item));
            });
    }

    // The writers take turns: a copy older than the one written is dropped.
    std::scoped_lock lock(engine.queue_file_lock);
    // Another SaveQueue may have written a newer copy while this one was being made. A value of 0
    // means nothing has been written yet, so the first save always proceeds.
    if (engine.queue_written != 0 && change <= engine.queue_written)
        return;
    engine.queue_written = change;
    // There is no file and there are no stored places, so there is nothing to remove.
    if (kept.empty() && engine.queue_file_entries == 0)
        return;
    const std::string path = QueuePath(engine);
    std::string text(kQueueTag);
    text.push_back('\n');
    for (std::size_t i = 0; i < kept.size(); ++i)
    {
        const Kept& item = kept[i];
        const std::string key = SecretKey(engine, i);
        // A place that once held another entry, or that will now hold secrets, is cleared first,
        // so a login never outlives the entry it belonged to.
        if (item.entry.secrets || i < engine.queue_file_entries)
            engine.logins.Forget(key);
        if (item.login)
            (void)engine.logins.Save(key, *item.login);
        if (item.headers)
            (void)engine.logins.SaveHeaders(key, FormatStoredHeaders(key, *item.headers));
        text.append(FormatQueueLine(item.entry)).push_back('\n');
    }
    // Places past the new count lose their stored secrets. For example, going from 3 entries to 1
    // forgets keys #1 and #2.
    for (std::size_t i = kept.size(); i < engine.queue_file_entries; ++i)
        engine.logins.Forget(SecretKey(engine, i));
    engine.queue_file_entries = kept.size();
    if (kept.empty())
        (void)platform::RemoveAtomicFile(path, nullptr);
    else
        (void)platform::WritePrivateFileAtomic(path, text);
}

std::size_t RestoreQueue(DownloadEngine::State& engine)
{
    // An unreadable, empty or oversized file returns 0 and leaves `queue_file_entries` untouched.
    const std::string text = ReadQueueFile(QueuePath(engine));
    if (text.empty())
        return 0;
    std::unordered_set<std::string> listed;
    {
        std::scoped_lock lock(engine.table_lock);
        engine.table.ForEachLocked(
            [&](const DownloadTask& task)
            {
                // Links already in the table are not restored twice. The same set also drops a
                // link repeated in the file.
                if (!task.removed)
                    listed.insert(task.url);
            });
    }
    std::size_t restored = 0;
    std::size_t places = 0;
    std::size_t start = 0;
    bool first = true;
    while (start < text.size())
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size(); // a line cut short by a crash fails its own parse
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (first)
        {
            first = false;
            if (line != kQueueTag)
                return 0;
            continue;
        }
        // Every line after the tag takes a place, even one that is skipped, because SaveQueue
        // numbered the store's keys by position in the file.
        const std::size_t place = places++;
        std::optional<QueueEntry> entry = ParseQueueLine(line);
        if (!entry || !listed.insert(entry->link).second)
            continue;
        auto task = std::make_unique<DownloadTask>(entry->paused ? TaskState::kPaused : TaskState::kQueued);
        task->url = entry->link;
        if (entry->secrets)
        {
            const std::string key = SecretKey(engine, place);
            if (std::optional<Credentials> login = engine.logins.Load(key))
                task->login = std::make_unique<Credentials>(std::move(*login));
            if (const std::string stored = engine.logins.LoadHeaders(key); !stored.empty())
                if (std::optional<RequestHeaders> headers = ParseStoredHeaders(stored, key))
                    task->request_headers = std::make_unique<RequestHeaders>(std::move(*headers));
        }
        if (std::optional<ExpectedDigest> expected = ParseChecksum(entry->checksum))
            task->checksum = std::make_unique<ExpectedDigest>(std::move(*expected));
        task->suggested_name = entry->suggested_name;
        // A paused entry also sets its task's pause event, matching the paused state it was
        // created in.
        if (entry->paused)
            task->pause_event.Set();
        std::scoped_lock lock(engine.table_lock);
        if (engine.table.AppendLocked(std::move(task)) != 0)
            ++restored;
    }
    std::scoped_lock lock(engine.queue_file_lock);
    // The store's keys of every place read are rewritten or forgotten by the next write.
    engine.queue_file_entries = std::max<std::size_t>(places, 1);
    return restored;
}

} // namespace engine

#include "engine/engine.h"

#include "common/text.h"
#include "engine/engine_state.h"
#include "engine/probe.h"
#include "engine/queue_file.h"
#include "engine/records.h"
#include "engine/request_headers.h"
#include "engine/scheduler.h"
#include "engine/settings.h"
#include "engine/worker.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/process.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <unordered_map>
#include <utility>

namespace engine
{
namespace
{

constexpr int kStopWaitRoundMs = 100;
constexpr int kHeapArenas = 4;
constexpr auto kLauncherJoinBudget = std::chrono::milliseconds(3000);

TaskSnapshot SnapshotOfLocked(const DownloadTask& task)
{
    TaskSnapshot snap;
    snap.id = task.id;
    snap.url = task.url;
    if (!task.name.empty())
        snap.name = task.name;
    else if (const std::size_t cut = task.path.get().find_last_of("/\\"); cut != std::string::npos)
        snap.name = task.path.get().substr(cut + 1);
    else
        snap.name = task.path;
    snap.path = task.path;
    snap.size = task.size;
    snap.done = task.done;
    snap.speed = task.speed;
    snap.segmentCount = task.segment_count;
    snap.range = task.range;
    snap.state = task.state;
    snap.error = task.error;
    snap.errorDetail = task.error_detail;
    snap.statusText = task.status_text;
    snap.hasCredentials = task.login != nullptr;
    if (task.checksum)
        snap.checksum = FormatChecksum(*task.checksum);
    else if (task.declared_digest)
        snap.checksum = FormatChecksum(*task.declared_digest);
    snap.verified = task.verified;
    if (task.request_headers)
        snap.headers = HeaderNames(*task.request_headers);
    return snap;
}

// The finished tasks of the history, listed done, oldest first; a path listed twice keeps its first entry.
void RestoreHistory(DownloadEngine::State& state)
{
    std::vector<HistoryEntry> entries = state.history->Load();
    std::scoped_lock lock(state.table_lock);
    for (HistoryEntry& entry : entries)
    {
        if (state.table.PathHeldLocked(entry.path, nullptr))
            continue;
        auto task = std::make_unique<DownloadTask>(TaskState::kDone, std::move(entry.path));
        task->url = std::move(entry.link);
        task->name = std::move(entry.name);
        task->size = entry.size;
        task->done = entry.size;
        task->sample_done = entry.size;
        if (state.table.AppendLocked(std::move(task)) == 0)
            break;
    }
}

// Writes the settings until the file holds the last change: a writer that finds a newer change
// once its write is done writes again, so two changes racing never leave the older one in place.
void StoreSettings(DownloadEngine::State& state)
{
    if (state.settings_file.empty())
        return;
    EngineSettings copy;
    std::uint64_t version = 0;
    {
        std::scoped_lock lock(state.settings_lock);
        copy = state.settings;
        version = state.settings_version;
    }
    for (;;)
    {
        (void)SaveSettings(state.settings_file, copy);
        std::scoped_lock lock(state.settings_lock);
        if (state.settings_version == version)
            return;
        copy = state.settings;
        version = state.settings_version;
    }
}

} // namespace

DownloadEngine::DownloadEngine() : state_(std::make_unique<State>())
{
    state_->tick_source = [] { return platform::TickCount64(); };
    state_->probe = [](State& engine, DownloadTask& task) { return Probe(engine, task); };
    state_->transfer = [](State& engine, DownloadTask& task) { return Transfer(engine, task); };
}

DownloadEngine::~DownloadEngine()
{
    // A worker that outlived Stop's wait still uses the state: wait for it.
    Stop();
    std::unique_lock lock(state_->table_lock);
    state_->threads_cv.wait(lock, [this] { return state_->live_threads == 0; });
}

std::unique_ptr<DownloadEngine> EngineFactory::Create(const std::string& folder, EngineOptions options,
                                                      std::string* why)
{
    std::unique_ptr<DownloadEngine> engine(new DownloadEngine());
    DownloadEngine::State& state = engine->state();
    state.folder = folder;
    if (options.tick_source)
        state.tick_source = std::move(options.tick_source);
    if (options.probe)
        state.probe = std::move(options.probe);
    if (options.transfer)
        state.transfer = std::move(options.transfer);
    if (options.launcher_pass_ms > 0)
        state.launcher_pass_ms = options.launcher_pass_ms;
    if (options.stop_wait_ms > 0)
        state.stop_wait_ms = options.stop_wait_ms;
    if (options.record_save_ms > 0)
        state.record_save_ms = options.record_save_ms;
    state.logins = CredentialStore(options.login_folder.empty() ? DefaultCredentialFolder() : options.login_folder);
    state.netrc_file = std::move(options.netrc_file);
    state.settings_file = options.files.settings;
    state.history = std::make_unique<History>(options.files.history);
    if (!state.settings_file.empty())
    {
        state.settings = LoadSettings(state.settings_file);
        state.max_running = state.settings.maxActive;
        state.limiter.SetLimit(state.settings.speedLimit);
    }
    // A thread per task comes and goes; with a heap of its own per thread, each heap would keep the
    // memory its threads freed, which in a large table costs more than the tasks themselves.
    platform::LimitHeapArenas(kHeapArenas);
    platform::CreateDirectories(folder); // a folder that cannot be made fails the targets later
    // A lock file that cannot be made means a folder no engine can write either; only a live holder
    // stops the start.
    const std::string lock_path = common::JoinPath(folder, kFolderLockName);
    if (state.folder_lock.TryAcquireFile(lock_path) == platform::SingleInstanceLock::Outcome::kHeldByOther)
    {
        if (why != nullptr)
        {
            *why = "the download folder " + folder + " is in use by another Brennoway engine";
            if (state.folder_lock.HolderPid() > 0)
                *why += " (pid " + std::to_string(state.folder_lock.HolderPid()) + ")";
            *why += "; stop it before starting another on the same folder";
        }
        return nullptr;
    }
    state.table.SeedChangeLocked(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()));
    // Restored before any other thread can see the table; restored tasks are done or paused, so
    // the launcher would ignore them anyway. The finished ones first: they are the older.
    RestoreHistory(state);
    RestoreRecords(state);
    RestoreQueue(state);
    if (options.start_launcher && !StartLauncher(state))
        return nullptr;
    return engine;
}

std::unique_ptr<DownloadEngine> DownloadEngine::Start(const std::string& folder)
{
    return EngineFactory::Create(folder);
}

std::unique_ptr<DownloadEngine> DownloadEngine::Start(const std::string& folder, std::string& why)
{
    return Start(folder, EngineFiles{}, why);
}

std::unique_ptr<DownloadEngine> DownloadEngine::Start(const std::string& folder, const EngineFiles& files,
                                                      std::string& why)
{
    std::string reason;
    EngineOptions options;
    options.files = files;
    std::unique_ptr<DownloadEngine> engine = EngineFactory::Create(folder, std::move(options), &reason);
    if (engine == nullptr)
        why = reason.empty() ? "the download engine could not be started" : reason;
    return engine;
}

// Stop, in this order: the launcher, then the workers (stop rounds), then the final save, then
// the release of every task.
//
// A worker can outlive the wait for workers (a probe waiting out a network time-out). Stop then does
// not free its task: it marks it removed and leaves it in the table, and the worker releases it when
// it ends, exactly as for a task removed while running. Removed does not mean canceled, so that
// worker keeps the partial file and record. The state itself is never freed while a thread uses it.
void DownloadEngine::Stop()
{
    State& state = *state_;
    {
        std::scoped_lock lock(state.table_lock);
        if (state.stopped)
            return;
        state.stopped = true;
        state.stopping = true;
        // No claim after this, even by a launcher pass that is still under way.
        state.table.CloseLocked();
        state.launcher_cv.notify_all();
        state.table.WakeChangeWaitersLocked();
    }

    // 1. The launcher and the periodic saver.
    bool thread_left = false; // still running after its wait
    for (auto [thread, exited] : {std::pair{&state.launcher_thread, &state.launcher_exited},
                                  std::pair{&state.saver_thread, &state.saver_exited}})
    {
        if (!thread->joinable())
            continue;
        bool ended = false;
        {
            std::unique_lock lock(state.table_lock);
            ended = state.threads_cv.wait_for(lock, kLauncherJoinBudget, [flag = exited] { return *flag; });
        }
        if (ended)
            thread->join();
        else
            thread->detach();
        thread_left = thread_left || !ended;
    }

    // 2. The workers: every task's stop event, until none runs or the wait is over.
    const int rounds = (state.stop_wait_ms + kStopWaitRoundMs - 1) / kStopWaitRoundMs;
    for (int round = 0; round < rounds; ++round)
    {
        std::unique_lock lock(state.table_lock);
        state.table.ForEachRunningLocked([](DownloadTask& task) { task.stop_event.Set(); });
        if (state.table.RunningCountLocked() == 0)
            break;
        // Woken as soon as a worker hands its task back, instead of sleeping the whole round.
        state.threads_cv.wait_for(lock, std::chrono::milliseconds(kStopWaitRoundMs),
                                  [&state] { return state.table.RunningCountLocked() == 0; });
    }

    // 3. Every record, written only where its text changed.
    SaveAllRecords(state, FlushTarget::kYes);
    SaveQueue(state);

    // 4. Release every task a worker no longer owns; the others are left to their workers.
    std::vector<std::unique_ptr<DownloadTask>> released;
    bool all_ended = false;
    {
        std::scoped_lock lock(state.table_lock);
        std::vector<std::int32_t> ids;
        state.table.ForEachLocked([&ids](const DownloadTask& task) { ids.push_back(task.id); });
        for (const std::int32_t id : ids)
        {
            DownloadTask* task = state.table.FindLocked(id);
            if (task->running)
                state.table.MarkRemovedLocked(*task);
            else
                released.push_back(state.table.TakeOutLocked(id));
        }
        all_ended = state.table.SizeLocked() == 0 && !thread_left;
    }
    // With no thread of ours left, nothing touches the folder any more: another engine may take it.
    // Otherwise the lock goes with the state, once the last thread is done.
    if (all_ended)
        state.folder_lock.Release();
}

std::string LinkWithoutCredentials(std::string_view url)
{
    std::optional<Credentials> login;
    return SplitCredentials(url, login);
}

bool IsChecksum(std::string_view text)
{
    return ParseChecksum(text).has_value();
}

LinkCheck CheckLink(std::string_view url)
{
    const std::string_view trimmed = common::TrimView(url);
    const std::string lower = common::AsciiLower(trimmed);
    if (lower.size() < 8 || !(lower.starts_with("http://") || lower.starts_with("https://")))
        return LinkCheck::kNotHttp;
    if (common::HasControlCharacter(trimmed))
        return LinkCheck::kControlCharacter;
    return LinkCheck::kAccepted;
}

std::int32_t DownloadEngine::AddTask(std::string_view url)
{
    return AddTask(url, {});
}

std::string CheckAddOptions(const AddOptions& options)
{
    if (!common::TrimView(options.checksum).empty() && !IsChecksum(options.checksum))
        return "checksum must be sha-256=<hex>, sha-512=<hex> or sha-1=<hex>";
    std::string why;
    if (!ParseRequestHeaders(options, static_cast<std::int64_t>(std::time(nullptr)), why))
        return why;
    return {};
}

std::int32_t DownloadEngine::AddTask(std::string_view url, std::string_view checksum)
{
    AddOptions options;
    options.checksum = std::string(checksum);
    return AddLink(url, options).id;
}

std::int32_t DownloadEngine::AddTask(std::string_view url, const AddOptions& options, std::string& why)
{
    AddOutcome outcome = AddLink(url, options);
    why = std::move(outcome.why);
    return outcome.id;
}

namespace
{

// The task AddLink would append for `url`, or why there is none (`why` names a bad option).
std::unique_ptr<DownloadTask> PrepareTask(std::string_view url, const AddOptions& options, AddRefusal& reason,
                                          std::string& why)
{
    const std::string_view checksum = options.checksum;
    // Ill-formed UTF-8 becomes U+FFFD here, as everywhere text enters the engine.
    const std::string clean = common::SanitizeUtf8(url);
    if (const LinkCheck check = CheckLink(clean); check != LinkCheck::kAccepted)
    {
        reason = check == LinkCheck::kControlCharacter ? AddRefusal::kControlCharacter : AddRefusal::kInvalidUrl;
        return nullptr;
    }
    std::optional<ExpectedDigest> expected;
    if (!common::TrimView(checksum).empty() && !(expected = ParseChecksum(checksum)))
    {
        reason = AddRefusal::kBadOptions;
        why = "checksum must be sha-256=<hex>, sha-512=<hex> or sha-1=<hex>";
        return nullptr;
    }
    std::optional<RequestHeaders> headers =
        ParseRequestHeaders(options, static_cast<std::int64_t>(std::time(nullptr)), why);
    if (!headers)
    {
        reason = AddRefusal::kBadOptions;
        return nullptr;
    }
    std::string trimmed = common::Trim(clean);
    auto task = std::make_unique<DownloadTask>();
    std::optional<Credentials> login;
    task->url = SplitCredentials(trimmed, login);
    if (login)
        task->login = std::make_unique<Credentials>(std::move(*login));
    if (expected)
        task->checksum = std::make_unique<ExpectedDigest>(std::move(*expected));
    if (CrackedUrl cracked; CrackUrl(task->url, cracked))
        BindCookieHeaders(*headers, cracked.host);
    if (!headers->Empty())
        task->request_headers = std::make_unique<RequestHeaders>(std::move(*headers));
    task->suggested_name = common::SanitizeUtf8(common::TrimView(options.fileName));
    return task;
}

// The listed tasks by link, built under the table lock for one add; the views point into the tasks,
// which stay put while the lock is held. A link held by several tasks keeps an unfinished one.
class ListedLinks
{
public:
    explicit ListedLinks(const TaskTable& table)
    {
        table.ForEachLocked([this](const DownloadTask& task) { Note(task); });
    }

    void Note(const DownloadTask& task)
    {
        if (task.removed || task.state == TaskState::kCanceled)
            return;
        auto [it, fresh] = by_link_.try_emplace(task.url, &task);
        if (!fresh && it->second->state == TaskState::kDone)
            it->second = &task;
    }

    [[nodiscard]] const DownloadTask* Find(std::string_view url) const
    {
        const auto it = by_link_.find(url);
        return it == by_link_.end() ? nullptr : it->second;
    }

private:
    std::unordered_map<std::string_view, const DownloadTask*> by_link_;
};

AddOutcome AppendLocked(DownloadEngine::State& state, ListedLinks& listed, std::unique_ptr<DownloadTask> task,
                        bool again)
{
    AddOutcome outcome;
    if (const DownloadTask* same = listed.Find(task->url))
    {
        const bool done = same->state == TaskState::kDone;
        if (!done || !again)
        {
            outcome.reason = done ? AddRefusal::kAlreadyDone : AddRefusal::kAlreadyListed;
            outcome.listedId = same->id;
            return outcome;
        }
    }
    DownloadTask* added = task.get();
    outcome.id = state.table.AppendLocked(std::move(task)); // 0: no id left
    if (outcome.id == 0)
    {
        outcome.reason = AddRefusal::kNoIdLeft;
        return outcome;
    }
    listed.Note(*added);
    state.WakeLauncherLocked();
    return outcome;
}

} // namespace

AddOutcome DownloadEngine::AddLink(std::string_view url, const AddOptions& options)
{
    AddOutcome outcome;
    std::unique_ptr<DownloadTask> task = PrepareTask(url, options, outcome.reason, outcome.why);
    if (!task)
        return outcome;
    std::scoped_lock lock(state_->table_lock);
    ListedLinks listed(state_->table);
    return AppendLocked(*state_, listed, std::move(task), options.again);
}

AddedLinks DownloadEngine::AddTasks(std::string_view text)
{
    return AddTasks(text, {});
}

AddedLinks DownloadEngine::AddTasks(std::string_view text, const AddOptions& options)
{
    struct Link
    {
        std::string_view url; // into `clean`
        std::size_t line;
    };
    const std::string clean = common::SanitizeUtf8(text);
    std::vector<Link> links;
    std::size_t line = 0;
    for (std::size_t start = 0; start <= clean.size(); ++line)
    {
        std::size_t end = clean.find('\n', start);
        if (end == std::string::npos)
            end = clean.size();
        const std::string_view url = common::TrimView(std::string_view(clean).substr(start, end - start));
        start = end + 1;
        if (!url.empty())
            links.push_back({url, line + 1});
    }
    // Repeats found by sorting rather than with a set, so that a long list leaves no small allocation
    // per link behind among the tasks it adds. Equal links stay in line order: the first one counts.
    std::vector<std::size_t> by_text(links.size());
    for (std::size_t i = 0; i < by_text.size(); ++i)
        by_text[i] = i;
    std::stable_sort(by_text.begin(), by_text.end(),
                     [&links](std::size_t a, std::size_t b) { return links[a].url < links[b].url; });
    std::vector<bool> repeated(links.size());
    for (std::size_t k = 1; k < by_text.size(); ++k)
        repeated[by_text[k]] = links[by_text[k]].url == links[by_text[k - 1]].url;

    // Every task is made before the lock is taken; the lock is then held once for the whole list, so
    // the check against the listed links and the append are one step for each link.
    std::vector<std::unique_ptr<DownloadTask>> tasks(links.size());
    AddedLinks result;
    std::vector<AddRefusal> why(links.size(), AddRefusal::kDuplicateUrl);
    for (std::size_t i = 0; i < links.size(); ++i)
    {
        if (!repeated[i])
        {
            std::string unused; // a list carries no options that could be refused
            tasks[i] = PrepareTask(links[i].url, {}, why[i], unused);
        }
    }
    std::vector<AddOutcome> outcomes(links.size());
    {
        std::scoped_lock lock(state_->table_lock);
        ListedLinks listed(state_->table);
        for (std::size_t i = 0; i < links.size(); ++i)
        {
            if (tasks[i])
                outcomes[i] = AppendLocked(*state_, listed, std::move(tasks[i]), options.again);
            else
                outcomes[i].reason = why[i];
        }
    }
    result.ids.reserve(links.size());
    for (std::size_t i = 0; i < links.size(); ++i)
    {
        if (outcomes[i].id > 0)
            result.ids.push_back(outcomes[i].id);
        else
            result.refused.push_back(
                {links[i].line, LinkWithoutCredentials(links[i].url), outcomes[i].reason, outcomes[i].listedId});
    }
    return result;
}

void DownloadEngine::PauseTask(std::int32_t id)
{
    RecordData record;
    {
        std::scoped_lock lock(state_->table_lock);
        DownloadTask* task = state_->table.FindLocked(id);
        // A removed task is on its way out; a record written now could outlive its files.
        if (task == nullptr || task->removed)
            return;
        switch (task->state)
        {
        case TaskState::kQueued:
            // Queued with a worker still finishing means a resume is pending: the pause withdraws
            // it, and the worker's hand-back leaves the task paused. Without a worker, its queue
            // entry goes stale and the launcher drops it.
            task->resume_pending = false;
            state_->table.SetStateLocked(*task, TaskState::kPaused);
            break;
        case TaskState::kProbing:
        case TaskState::kDownloading:
            state_->table.SetStateLocked(*task, TaskState::kPaused);
            task->pause_event.Set();
            break;
        default:
            break;
        }
        // Copied now: once the lock is released the task may be freed by its worker or a remover.
        record = CopyRecordLocked(*state_, *task);
    }
    WriteRecord(*state_, record, FlushTarget::kYes);
}

void DownloadEngine::ResumeTask(std::int32_t id)
{
    std::scoped_lock lock(state_->table_lock);
    DownloadTask* task = state_->table.FindLocked(id);
    // Bringing back a removed task would race its remover, which is about to free it.
    if (task == nullptr || task->removed)
        return;
    if (task->state != TaskState::kPaused && task->state != TaskState::kError)
        return;
    state_->table.RequeueLocked(*task);
    if (!task->running)
        state_->WakeLauncherLocked();
}

void DownloadEngine::RemoveTask(std::int32_t id)
{
    bool delete_files = false;
    bool forget = false;
    std::string path;
    {
        std::scoped_lock lock(state_->table_lock);
        DownloadTask* task = state_->table.FindLocked(id);
        // Already removed: another caller is releasing it (or its worker will).
        if (task == nullptr || task->removed)
            return;
        forget = task->state == TaskState::kDone;
        delete_files = state_->table.RemoveLocked(*task);
        if (task->running)
        {
            task->drop_history = forget;
            return; // its worker ends it canceled, deletes its files and releases it
        }
        path = task->path;
    }
    if (delete_files)
        DeleteFilesOfPath(*state_, path);
    if (forget)
        state_->history->Forget({path});
    std::unique_ptr<DownloadTask> released;
    {
        std::scoped_lock lock(state_->table_lock);
        // Looked up again by id: Stop may have released it meanwhile, and ids are never reused.
        released = state_->table.TakeOutLocked(id);
    }
}

void DownloadEngine::Apply(TaskAction action, std::int32_t id)
{
    switch (action)
    {
    case TaskAction::kPause:
        PauseTask(id);
        break;
    case TaskAction::kResume:
        ResumeTask(id);
        break;
    case TaskAction::kRemove:
        RemoveTask(id);
        break;
    }
}

namespace
{

std::vector<std::int32_t> AllIds(DownloadEngine::State& state)
{
    std::vector<std::int32_t> ids;
    std::scoped_lock lock(state.table_lock);
    ids.reserve(state.table.SizeLocked());
    state.table.ForEachLocked([&ids](const DownloadTask& task) { ids.push_back(task.id); });
    return ids;
}

} // namespace

void DownloadEngine::PauseAll()
{
    for (const std::int32_t id : AllIds(*state_))
        PauseTask(id);
}

void DownloadEngine::ResumeAll()
{
    for (const std::int32_t id : AllIds(*state_))
        ResumeTask(id);
}

// One pass over the table: every listed done, error or canceled task is marked removed at once;
// those without a worker are taken out, and the files of the ones that were not done are deleted
// after the lock is released.
int DownloadEngine::ClearDone()
{
    int cleared = 0;
    std::vector<std::unique_ptr<DownloadTask>> released;
    {
        std::scoped_lock lock(state_->table_lock);
        std::vector<std::int32_t> free_ids;
        state_->table.ForEachLocked(
            [&](DownloadTask& task)
            {
                if (task.removed || (task.state != TaskState::kDone && task.state != TaskState::kError &&
                                     task.state != TaskState::kCanceled))
                    return;
                ++cleared;
                const bool done = task.state == TaskState::kDone;
                (void)state_->table.RemoveLocked(task);
                if (!task.running)
                    free_ids.push_back(task.id);
                else
                    task.drop_history = done;
            });
        for (const std::int32_t id : free_ids)
            released.push_back(state_->table.TakeOutLocked(id));
    }
    std::vector<std::string> forget;
    for (const auto& task : released)
    {
        if (task->canceled)
            DeleteFilesOfPath(*state_, task->path);
        if (task->state == TaskState::kDone && !task->path.get().empty())
            forget.push_back(task->path);
    }
    state_->history->Forget(forget);
    return cleared;
}

void DownloadEngine::SetSpeedLimit(std::uint64_t bytes_per_second)
{
    SettingsChange change;
    change.speedLimit = bytes_per_second;
    std::string why;
    (void)ChangeSettings(change, why);
}

EngineSettings DownloadEngine::Settings() const
{
    std::scoped_lock lock(state_->settings_lock);
    EngineSettings settings = state_->settings;
    settings.speedLimit = state_->limiter.Limit();
    return settings;
}

bool DownloadEngine::ChangeSettings(const SettingsChange& change, std::string& why)
{
    why = CheckSettingsChange(change);
    if (!why.empty())
        return false;
    {
        std::scoped_lock lock(state_->settings_lock);
        if (change.speedLimit)
            state_->settings.speedLimit = *change.speedLimit;
        if (change.maxActive)
            state_->settings.maxActive = static_cast<std::int32_t>(*change.maxActive);
        if (change.downloadDir)
            state_->settings.downloadDir = *change.downloadDir;
        if (change.notify)
            state_->settings.notify = *change.notify;
        ++state_->settings_version;
    }
    // The same limit again is no change a front end would show.
    const bool limit_moves = change.speedLimit && state_->limiter.Limit() != *change.speedLimit;
    if (change.speedLimit)
        state_->limiter.SetLimit(*change.speedLimit);
    if (change.maxActive)
        state_->max_running = static_cast<std::int32_t>(*change.maxActive);
    if (limit_moves || change.maxActive)
    {
        // Not under the limiter's lock: the two locks are never held together.
        std::scoped_lock lock(state_->table_lock);
        if (limit_moves)
            state_->table.NoteChangeLocked();
        if (change.maxActive)
            state_->WakeLauncherLocked();
    }
    StoreSettings(*state_);
    return true;
}

std::uint64_t DownloadEngine::GetSpeedLimit() const
{
    return state_->limiter.Limit();
}

std::string DownloadEngine::DownloadFolder() const
{
    return state_->folder;
}

std::vector<TaskSnapshot> DownloadEngine::Snapshot() const
{
    return Snapshot(0, SIZE_MAX);
}

std::vector<TaskSnapshot> DownloadEngine::Snapshot(std::size_t offset, std::size_t limit, TaskCounts* counts) const
{
    std::vector<TaskSnapshot> list;
    std::scoped_lock lock(state_->table_lock);
    list.reserve(std::min(limit, state_->table.SizeLocked()));
    state_->table.ForEachListedLocked(offset, limit,
                                      [&list](const DownloadTask& task) { list.push_back(SnapshotOfLocked(task)); });
    if (counts != nullptr)
        *counts = state_->table.CountLocked();
    return list;
}

TaskCounts DownloadEngine::Counts() const
{
    std::scoped_lock lock(state_->table_lock);
    return state_->table.CountLocked();
}

std::uint64_t DownloadEngine::ChangeNumber() const
{
    std::scoped_lock lock(state_->table_lock);
    return state_->table.ChangeLocked();
}

std::uint64_t DownloadEngine::WaitForChange(std::uint64_t after, std::uint32_t timeout_ms) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lock(state_->table_lock);
    return state_->table.WaitChangeLocked(lock, after, deadline, [this] { return state_->stopping; });
}

void DownloadEngine::SetChangeListener(std::function<void()> listener)
{
    std::scoped_lock lock(state_->table_lock);
    state_->table.SetChangeListenerLocked(std::move(listener));
}

bool DownloadEngine::GetTask(std::int32_t id, TaskSnapshot& out) const
{
    std::scoped_lock lock(state_->table_lock);
    const DownloadTask* task = state_->table.FindLocked(id);
    if (task == nullptr || task->removed)
        return false;
    out = SnapshotOfLocked(*task);
    return true;
}

} // namespace engine

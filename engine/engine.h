// The download engine: the process's task table and the operations every front end calls.
// One engine per process, made by DownloadEngine::Start and owned by the engine module's service
// (engine_module/engine_service.h), which starts and stops it together with the local API.
// Every public operation is safe from any thread and returns plain values, never throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine
{

enum class TaskState : std::int32_t
{
    kQueued = 0,
    kProbing = 1,
    kDownloading = 2,
    kPaused = 3,
    kDone = 4,
    kError = 5,
    kCanceled = 6,
};

// Wire name of a state number; "unknown" for any other number.
[[nodiscard]] const char* TaskStateName(std::int32_t state);

// A value copy of one task, made under the table lock.
struct TaskSnapshot
{
    std::int32_t id = 0;
    std::string url;
    std::string name;
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t done = 0;
    std::uint64_t speed = 0;
    std::int32_t segmentCount = 0;
    bool range = false;
    TaskState state = TaskState::kQueued;
    std::string error;
    std::string errorDetail;     // the cause behind `error` in plain words; empty when none is known
    std::string statusText;      // what a running task waits for, e.g. a busy server; empty otherwise
    bool hasCredentials = false; // a login goes with the task (what it is is never shown)
    std::string checksum;        // the expected digest, "sha-256=<hex>": the user's, else the server's; may be empty
    bool verified = false;       // the finished file matched it
    // The names of the request headers the task sends besides the engine's own ("Referer",
    // "User-Agent", "Cookie", then the user's in their order); their values are never shown.
    std::vector<std::string> headers;
};

// What an add may carry besides the link, as a front end received it. Every member may be empty.
struct AddOptions
{
    std::string checksum;  // "sha-256=<hex>", "sha-512=…", "sha-1=…"
    std::string referer;   // sent as Referer
    std::string userAgent; // sent as User-Agent instead of the engine's own
    // Netscape cookie-file lines (curl, wget and aria2c read the same), one a line: domain,
    // includeSubdomains TRUE/FALSE, path, secure TRUE/FALSE, expiry (Unix seconds, a fraction cut;
    // 0 or less: a session cookie), name, value, tab-separated; "#HttpOnly_" before the domain is
    // taken, other "#" lines are comments.
    std::string cookies;
    std::string headers;  // "Name: value" lines
    std::string fileName; // the name a browser suggested; a name the server gives wins
    bool again = false;   // add a link whose listed task finished (a second download of it)
};

// Why `options` is refused (a bad digest, cookie line, header name or value, or a header the engine
// sends itself); empty when AddTask takes it.
[[nodiscard]] std::string CheckAddOptions(const AddOptions& options);

// The link without the user and password it may carry, for echoing a link a front end refused.
[[nodiscard]] std::string LinkWithoutCredentials(std::string_view url);
// Whether `text` is an expected digest AddTask takes ("sha-256=<hex>", "sha-512=…", "sha-1=…").
[[nodiscard]] bool IsChecksum(std::string_view text);

// The integer percentage the page and the API show: 0 for an unknown size, done * 100 / size in
// unsigned 64-bit arithmetic otherwise (more than 100 when done runs past the size).
[[nodiscard]] std::int64_t PercentOf(std::uint64_t done, std::uint64_t size);

// What AddTask makes of a link, after the blanks around it are dropped. A control character (NUL,
// CR, LF, tab, DEL or one of U+0080–U+009F) is refused anywhere in a link: no server needs one in a
// URL, and the resume record keeps the link on one line of its own.
enum class LinkCheck
{
    kAccepted,
    kNotHttp,          // not "http://" or "https://" followed by something
    kControlCharacter, // holds a control character
};
[[nodiscard]] LinkCheck CheckLink(std::string_view url);

// The file name a link would give before any server names the file (its last path segment,
// decoded and made safe), for showing a task that has no name yet.
[[nodiscard]] std::string NameFromLink(std::string_view url);

// What a front end asks of one task; both front ends go through DownloadEngine::Apply.
enum class TaskAction
{
    kPause,
    kResume,
    kRemove,
};

// How many listed tasks are in each state, for the page's and the API's summaries.
struct TaskCounts
{
    std::int64_t total = 0;
    std::int64_t queued = 0;
    std::int64_t active = 0; // probing or downloading
    std::int64_t paused = 0;
    std::int64_t done = 0;
    std::int64_t error = 0; // canceled and unknown states count only in the total

    // Counts `n` more tasks in `state` (a negative `n`, fewer).
    void Add(TaskState state, std::int64_t n = 1);
};

// Why a link given to AddTasks was not added.
enum class AddRefusal
{
    kInvalidUrl,       // not an http:// or https:// link
    kControlCharacter, // holds a character no link may hold (see CheckLink)
    kDuplicateUrl,     // the same link appears earlier in the same text
    kAlreadyListed,    // a listed task has the same link and is not finished (queued, running, paused, failed)
    kAlreadyDone,      // a listed task finished the same link; added only when the user asks again
    kBadOptions,       // a digest, cookie line or header of the add's options is refused (AddOutcome::why)
    kNoIdLeft,         // the table ran out of task ids
};

// The answer to one link: the new task's id, or why there is none and which listed task (if any)
// holds the link already.
struct AddOutcome
{
    std::int32_t id = 0;
    AddRefusal reason = AddRefusal::kInvalidUrl; // when id is 0
    std::int32_t listedId = 0;                   // the task that holds the link (kAlreadyListed, kAlreadyDone)
    std::string why;                             // what of the options is refused (kBadOptions)
};

struct RefusedLink
{
    std::size_t line = 0; // 1-based line of the text
    std::string url;      // as it was read (trimmed, ill-formed UTF-8 replaced) without its login
    AddRefusal reason = AddRefusal::kInvalidUrl;
    std::int32_t listedId = 0; // the listed task that holds the link, for the two "already" reasons
};

struct AddedLinks
{
    std::vector<std::int32_t> ids; // the new tasks, in line order
    std::vector<RefusedLink> refused;
};

// What the user set, kept in the engine's settings file (DefaultSettingsFile) and applied at start.
inline constexpr std::int32_t kMinActiveTasks = 1;
inline constexpr std::int32_t kMaxActiveTasks = 10;
inline constexpr std::int32_t kDefaultActiveTasks = 3;

struct EngineSettings
{
    std::uint64_t speedLimit = 0;                 // bytes per second over all tasks; 0: unlimited
    std::int32_t maxActive = kDefaultActiveTasks; // downloads at once, kMinActiveTasks to kMaxActiveTasks
    std::string downloadDir;                      // empty: the default folder (platform::ResolveDownloadFolder)
    bool notify = true;                           // desktop notices for finished and failed tasks
};

// A change of some settings; what is empty stays.
struct SettingsChange
{
    std::optional<std::uint64_t> speedLimit{};
    std::optional<std::int64_t> maxActive{};
    std::optional<std::string> downloadDir{};
    std::optional<bool> notify{};
};

// Why `folder` cannot be the download folder (not absolute, a control character or ill-formed
// UTF-8, too long, or a folder that cannot be made or written); empty when it can. An empty text
// (back to the default) is fine.
[[nodiscard]] std::string CheckDownloadDir(std::string_view folder);
// Why `change` is refused; empty when every member it holds is in range.
[[nodiscard]] std::string CheckSettingsChange(const SettingsChange& change);

// This user's settings file, $XDG_CONFIG_HOME/brennoway/engine.ini (else ~/.config/…), and history
// of finished downloads, $XDG_STATE_HOME/brennoway/history (else ~/.local/state/…); empty without a home.
[[nodiscard]] std::string DefaultSettingsFile();
[[nodiscard]] std::string DefaultHistoryFile();
// The settings of `file`: a missing file, an unreadable one or a bad value gives the default.
[[nodiscard]] EngineSettings LoadSettings(const std::string& file);

// The files an engine keeps across restarts; an empty name keeps nothing of that kind.
struct EngineFiles
{
    std::string settings; // applied at start, rewritten (atomically, 0600) whenever a setting changes
    std::string history;  // finished tasks, listed again at start (0600, its folder 0700)
};

class DownloadEngine
{
public:
    // Makes an engine over `folder`: the folder created (a failure shows later, when target files
    // cannot be opened), the tasks of its resume records restored paused, the launcher started.
    // Null when the launcher thread cannot be created.
    [[nodiscard]] static std::unique_ptr<DownloadEngine> Start(const std::string& folder);
    // The same; also null when another engine (of any process) holds the folder's lock file, and
    // `why` then names that process.
    [[nodiscard]] static std::unique_ptr<DownloadEngine> Start(const std::string& folder, std::string& why);
    // The same with the settings of `files.settings` applied and the finished tasks of
    // `files.history` listed (done) before the resume records are restored.
    [[nodiscard]] static std::unique_ptr<DownloadEngine> Start(const std::string& folder, const EngineFiles& files,
                                                               std::string& why);

    // Stops the launcher and the workers, saves records, releases all tasks. Later calls do nothing;
    // a stopped engine is never started again. Destroying the engine stops it and waits for every
    // thread it started, so an owner that must not wait (a process about to end) keeps it alive.
    void Stop();

    // One link: trimmed, ill-formed UTF-8 replaced by U+FFFD; 0 when CheckLink refuses it, when a
    // listed task has the same link (see AddLink), or when no id is left.
    [[nodiscard]] std::int32_t AddTask(std::string_view url);
    // The same with an expected digest ("sha-256=<hex>", "sha-512=…", "sha-1=…"; empty: none). 0 also
    // when the checksum has another shape. A user and password in the link are taken out of it
    // (engine/credentials.h).
    [[nodiscard]] std::int32_t AddTask(std::string_view url, std::string_view checksum);
    // The same with the request headers and the suggested name of `options`, which go with every
    // request of the task (engine/request_headers.h). 0 with `why` set when CheckAddOptions refuses
    // them; 0 with `why` empty when the link is refused.
    [[nodiscard]] std::int32_t AddTask(std::string_view url, const AddOptions& options, std::string& why);
    // The add rule of both front ends, with its reason. A link (without its login) that a listed
    // task already has is refused: while that task is unfinished a second one would only race it
    // into "name (1).ext"; once it finished, only `options.again` adds it anew.
    [[nodiscard]] AddOutcome AddLink(std::string_view url, const AddOptions& options);
    // The links of `text`, one a line (blank lines skipped), each added as by AddLink; a link that
    // appears earlier in the text is refused, since fetching it twice into "name (1).ext" is never
    // what a list meant. Both front ends add through this rule.
    [[nodiscard]] AddedLinks AddTasks(std::string_view text);
    [[nodiscard]] AddedLinks AddTasks(std::string_view text, const AddOptions& options);
    void PauseTask(std::int32_t id);
    void ResumeTask(std::int32_t id);
    void RemoveTask(std::int32_t id);
    // PauseTask, ResumeTask or RemoveTask.
    void Apply(TaskAction action, std::int32_t id);
    void PauseAll();
    void ResumeAll();
    // Done, failed and canceled tasks leave the list; the done ones leave the history too.
    [[nodiscard]] int ClearDone();
    // The limit is kept in the settings file like any other setting.
    void SetSpeedLimit(std::uint64_t bytes_per_second);
    [[nodiscard]] std::uint64_t GetSpeedLimit() const;
    [[nodiscard]] EngineSettings Settings() const;
    // Every member of `change` at once, then the settings file rewritten; nothing changes when
    // CheckSettingsChange refuses one, and `why` says why. A lower maxActive lets running tasks
    // finish and starts no more until fewer run; a higher one starts queued tasks at once. The
    // download folder is the one of the next start (this engine's folder holds its resume records).
    [[nodiscard]] bool ChangeSettings(const SettingsChange& change, std::string& why);
    [[nodiscard]] std::string DownloadFolder() const;
    [[nodiscard]] std::vector<TaskSnapshot> Snapshot() const;
    // At most `limit` listed tasks from the `offset`-th on; `counts`, when given, receives the counts
    // of the same moment.
    [[nodiscard]] std::vector<TaskSnapshot> Snapshot(std::size_t offset, std::size_t limit,
                                                     TaskCounts* counts = nullptr) const;
    [[nodiscard]] TaskCounts Counts() const;
    [[nodiscard]] bool GetTask(std::int32_t id, TaskSnapshot& out) const;

    // The change number: it moves whenever anything a front end shows changes (a task added, removed
    // or cleared, its state, name, path, error or status text, its progress, the speed limit), and
    // stays put while nothing does. Progress moves it at most every quarter second or so, however
    // fast the bytes come. Never 0. It only grows, and starts at the wall clock's milliseconds, so
    // that a number from an earlier engine (a front end that outlived a restart) differs from this
    // engine's numbers.
    [[nodiscard]] std::uint64_t ChangeNumber() const;
    // Waits until the change number differs from `after` (a number seen before: the next change),
    // `timeout_ms` pass or the engine stops; returns the change number then.
    [[nodiscard]] std::uint64_t WaitForChange(std::uint64_t after, std::uint32_t timeout_ms) const;
    // The one listener told of every move (replacing any earlier one; empty: none). It is called with
    // the table's lock held, from whichever thread made the change: it must return at once and call
    // nothing of the engine. Whoever sets it removes it before it stops being callable.
    void SetChangeListener(std::function<void()> listener);

    ~DownloadEngine();
    DownloadEngine(const DownloadEngine&) = delete;
    DownloadEngine& operator=(const DownloadEngine&) = delete;

    // Internal state lives behind this; engine sources and tests include engine/engine_state.h.
    struct State;
    State& state() { return *state_; }

private:
    friend struct EngineFactory;
    DownloadEngine();
    std::unique_ptr<State> state_;
};

} // namespace engine

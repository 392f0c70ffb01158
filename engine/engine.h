// The download engine: the process's task table and the operations every front end calls.
// One engine per process, created by DownloadEngine::Start on first use; every public
// operation is safe from any thread and returns plain values, never throws.
#pragma once

#include <cstdint>
#include <memory>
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
    std::string errorDetail; // the cause behind `error` in plain words; empty when none is known
};

class DownloadEngine;

// The local API server is started by the engine's start and stopped by its shutdown hook, but the
// engine does not link it: the module that holds both installs these before the first start.
using ApiStartHook = bool (*)(DownloadEngine* engine, const std::string& folder);
using ApiStopHook = void (*)();
void SetApiHooks(ApiStartHook start, ApiStopHook stop);

class DownloadEngine
{
public:
    // Creates and starts the process-wide engine if it does not exist yet; true when an engine runs
    // afterwards. The first call registers the engine's shutdown hook before anything else.
    [[nodiscard]] static bool Start();
    // The process-wide engine, or null before a successful Start.
    [[nodiscard]] static DownloadEngine* Instance();

    // Stops the launcher and the workers, saves records, releases all tasks.
    void Stop();

    [[nodiscard]] std::int32_t AddTask(std::string_view url);
    void PauseTask(std::int32_t id);
    void ResumeTask(std::int32_t id);
    void RemoveTask(std::int32_t id);
    void PauseAll();
    void ResumeAll();
    [[nodiscard]] int ClearDone();
    void SetSpeedLimit(std::uint64_t bytes_per_second);
    [[nodiscard]] std::uint64_t GetSpeedLimit() const;
    [[nodiscard]] std::string DownloadFolder() const;
    [[nodiscard]] std::vector<TaskSnapshot> Snapshot() const;
    [[nodiscard]] bool GetTask(std::int32_t id, TaskSnapshot& out) const;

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

// Finding and opening the program's private modules: beside the executable (build tree) or in
// ../lib/brennoway/ (installed). A module stays loaded for the life of the process: its threads may
// outlive any point at which it could safely be closed.
#pragma once

#include "common/result.h"
#include "host/host_config.h"

#include <cstddef>
#include <string>

namespace entry
{

inline constexpr const char* kEngineModuleName = "libbrennoway-engine.so";
inline constexpr const char* kHostModuleName = "libbrennoway-host.so";

// The running executable's folder, from /proc/self/exe; empty when unreadable.
[[nodiscard]] std::string ExecutableFolder();
// The executable's file name without folder and extension ("brennoway"); the name groups the
// single-instance lock. A leading "." is not an extension.
[[nodiscard]] std::string ExecutableBaseName();

// The full path of a module, or an error naming the places searched.
[[nodiscard]] common::Result<std::string> FindModule(const char* file_name);

class EngineModule
{
public:
    // Opens the engine module and resolves its entry points; the error says what is missing.
    [[nodiscard]] static common::Result<EngineModule> Load();

    // True when the engine and its local API run; otherwise `error` says what failed (the engine may
    // still run without its API, and must then be shut down like a running one).
    [[nodiscard]] bool Start(std::string& error) const;
    void Shutdown() const;
    // What "quit" triggers, on the API server's thread; see brennoway_engine_set_close_request.
    void SetCloseRequest(void (*fn)(void*), void* data) const;
    // See brennoway_engine_set_idle_exit.
    void SetIdleExit(unsigned long idle_ms) const;
    // See brennoway_engine_set_exit_with_window.
    void SetExitWithWindow(bool on) const;

private:
    int (*start_)(char*, std::size_t) = nullptr;
    void (*shutdown_)() = nullptr;
    void (*set_close_request_)(void (*)(void*), void*) = nullptr;
    void (*set_idle_exit_)(unsigned long) = nullptr;
    void (*set_exit_with_window_)(int) = nullptr;
};

class HostModule
{
public:
    // Opens the window host module (GTK and WebKitGTK come with it); the error says what is missing.
    [[nodiscard]] static common::Result<HostModule> Load();

    // brennoway_host_run: the process exit code, or BRENNOWAY_HOST_NO_DISPLAY with `why` filled.
    [[nodiscard]] int Run(const BrennowayHostConfig& config, std::string& why) const;
    // Asks the running window to close; any thread.
    void RequestClose() const;

private:
    int (*run_)(const BrennowayHostConfig*, char*, std::size_t) = nullptr;
    void (*request_close_)() = nullptr;
};

} // namespace entry

// The C interface of libbrennoway-engine.so: the engine, the page's command entry and the local API
// server behind a handful of extern "C" symbols. Only plain C types cross it, and nothing throws
// across it. The executable opens the module with dlopen (entry/module_loader.h); nothing else of the
// module is visible.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C"
{
#endif

// Raised whenever a function below changes its meaning; the loader refuses a module of another version.
#define BRENNOWAY_ENGINE_ABI 1

    // BRENNOWAY_ENGINE_ABI of the module.
    int brennoway_engine_abi(void);

// Results of brennoway_engine_start.
#define BRENNOWAY_ENGINE_RUNNING 1    // the engine and its local API server run
#define BRENNOWAY_ENGINE_FAILED 0     // no engine
#define BRENNOWAY_ENGINE_API_FAILED 2 // the engine runs, but its API server could not be started

    // Prepares the process for the engine (HTTP layer, API hooks) and starts the process-wide engine,
    // which starts the local API server. On a result other than RUNNING, `message` (when not null)
    // receives a NUL-terminated reason, cut to `message_size` bytes. Call it with SIGINT and SIGTERM
    // already blocked if the caller waits for them: the engine's threads inherit the mask.
    int brennoway_engine_start(char* message, size_t message_size);

    // Runs the shutdown hook the engine registered at its first start: API server stopped, engine
    // stopped, records saved. At most once per process; nothing happens when no engine was started.
    void brennoway_engine_shutdown(void);

    // The page's command entry: one "--ui ..." command text (UTF-8) in, one JSON reply out, cut to
    // `capacity_units` UTF-16 units including a terminator. *reply receives a NUL-terminated UTF-8 text
    // allocated by the module (free it with brennoway_engine_free_text), or null when none could be made.
    // Returns the command's status code (0 success, 1 failure reply, 2 rejected).
    int brennoway_engine_ui_command(const char* args, size_t capacity_units, char** reply);

    void brennoway_engine_free_text(char* text);

#ifdef __cplusplus
}
#endif

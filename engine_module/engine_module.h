// The C interface of libbrennoway-engine.so: the engine and the local API server (which also carries
// the window's page commands) behind a handful of extern "C" symbols. Only plain C types cross it,
// and nothing throws across it. The engine process opens the module with dlopen
// (entry/module_loader.h); nothing else of the module is visible.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C"
{
#endif

// Raised whenever a function below changes its meaning; the loader refuses a module of another version.
#define BRENNOWAY_ENGINE_ABI 3

    // BRENNOWAY_ENGINE_ABI of the module.
    int brennoway_engine_abi(void);

// Results of brennoway_engine_start.
#define BRENNOWAY_ENGINE_RUNNING 1    // the engine and its local API server run
#define BRENNOWAY_ENGINE_FAILED 0     // no engine
#define BRENNOWAY_ENGINE_API_FAILED 2 // the engine runs, but its API server could not be started

    // Start and stop have one owner inside the module. Start: the download engine (folder, records
    // restored, launcher), then the local API server over it. On a result other than RUNNING,
    // `message` (when not null) receives a NUL-terminated reason, cut to `message_size` bytes. Call it with SIGINT and
    // SIGTERM already blocked if the caller waits for them: the engine's threads inherit the mask.
    int brennoway_engine_start(char* message, size_t message_size);

    // Stop, in reverse order: the API server, then the engine (workers stopped, records saved). At
    // most once per process; later calls, and a call before any start, do nothing more. Never call
    // it from inside the close request below: stopping the server waits for the thread running it.
    void brennoway_engine_shutdown(void);

    // Registers what the API command "quit" triggers once its answer is sent: `fn(data)`, called on
    // the API server's thread. It must only pass the request on to the thread that owns the process's
    // close path (the headless wait), which then calls brennoway_engine_shutdown.
    // A null `fn` clears it; without one, "quit" answers and nothing else happens.
    void brennoway_engine_set_close_request(void (*fn)(void*), void* data);

    // An engine started on demand ends itself: once `idle_ms` milliseconds pass with no API request
    // and no task queued or downloading, it asks to close through the close request above. 0 (the
    // default) never. Call it before brennoway_engine_start.
    void brennoway_engine_set_idle_exit(unsigned long idle_ms);

    // An engine started for a window ends itself once the window has said goodbye (the API command
    // "windowClosed") and nothing is queued or downloading. Non-zero turns it on; call it before
    // brennoway_engine_start.
    void brennoway_engine_set_exit_with_window(int on);

#ifdef __cplusplus
}
#endif

// The tool host's configuration and the C interface of libbrennoway-host.so.
//
// The host knows nothing about downloads: everything tool-specific arrives through HostConfig, which
// window mode fills and hands to brennoway_host_run. Strings are UTF-8 and owned by the caller (they
// must stay valid while the host runs); a null or empty string selects the default, a number that
// is not positive selects its default. The record holds only C types, so the executable and the
// module agree on it without sharing any C++ object.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

// Raised whenever HostConfig or a function below changes its meaning.
#define BRENNOWAY_HOST_ABI 1

// Results of brennoway_host_run besides the process exit codes 0 and 1.
#define BRENNOWAY_HOST_NO_DISPLAY 64 // no display could be opened: nothing was done, run headless

    struct BrennowayHostConfig
    {
        const char*
            windowClass;   // "brennoway"; with singleInstance ".<base name>" is appended unless it is the same name
        const char* title; // fallback title when the page has none; default "Brennoway"
        const char* userDataDir; // web data folder under the XDG data/cache folders; default "<base>"
        const char* appHost;     // host name of the page's origin (app://<appHost>/); default "app.local"
        const char* mediaHost;   // host name the media server answers; no default
        const char* toolCli;     // published as window.__toolName; null → the page's "tool-cli" meta value
        const char* launchArgs;  // published to the page and forwarded to a running instance; null → empty
        // The page, the bridge script and the style sheet (UTF-8); null → the ones built into the module.
        const char* pageHtml;
        const char* bridgeScript;
        const char* styleSheet;
        // An .ico image substituted into the page as a data URL; null → the module's own icon.
        const unsigned char* pageIcon;
        size_t pageIconSize;
        int32_t defaultWidth;      // 980 from window mode; ≤ 0 → 880
        int32_t defaultHeight;     // 640; ≤ 0 → 660
        int32_t minWidth;          // ≤ 0 → 720
        int32_t minHeight;         // ≤ 0 → 520
        uint32_t backgroundColor;  // 0xRRGGBB: window background, border and web view background
        int32_t revealTimeoutMs;   // reveal even without a first frame; ≤ 0 → 5000
        int32_t revealAfterLoadMs; // reveal this long after the page loaded; ≤ 0 → 1500
        int32_t closeGraceMs;      // page handshake (≤ 0 → 1500), wait for a running command (≤ 0 → 2500)
        // The native command entry: one command text in, a reply (allocated by the callee, freed with
        // nativeFree) cut to capacity_units UTF-16 units; returns the command's exit code. Called on
        // runner threads, also concurrently.
        int (*nativeCommand)(const char* args, size_t capacity_units, char** reply);
        void (*nativeFree)(char* reply);
        // Run once by the close thread before the window goes; null → the window is destroyed at once.
        void (*shutdownHook)(void);
        // Called with (messageHookContext, message) for a JSON page message of a type the host does not know.
        void (*messageHook)(void* context, const char* message);
        void* messageHookContext;
        int pageCloseHandshake; // ask the page (window.__toolPrepareClose) before closing
        int serveFromWebFolder; // serve the page from the per-user web folder (else inline)
        int singleInstance;     // one instance per executable name; later launches forward their text
    };

    // BRENNOWAY_HOST_ABI of the module.
    int brennoway_host_abi(void);

    // Runs the graphical mode on the calling (main) thread; returns the process exit code, or
    // BRENNOWAY_HOST_NO_DISPLAY when no display could be opened (nothing else was done then; `why`,
    // when not null, receives a NUL-terminated reason cut to why_size bytes).
    int brennoway_host_run(const struct BrennowayHostConfig* config, char* why, size_t why_size);

    // Asks the running window to close through its normal close sequence. Any thread; does nothing
    // when no window runs.
    void brennoway_host_request_close(void);

#ifdef __cplusplus
}
#endif

// Window mode, and the engine process without a window (headless). Window mode opens the window
// host module only and hands the host the window's client of the engine (entry/window_client.h) as
// its command entry and its goodbye as the shutdown hook; the engine is another process, the user's
// one engine. Without the host module, its libraries or a display it runs headless, saying why in
// one line on standard error.
//
// Headless: SIGINT and SIGTERM are blocked in every thread (before any exists) and awaited on the
// main thread; the single-instance lock is taken before the engine starts, so two engines never
// restore and write the same records; the engine (and with it the local API) starts at once, since
// no page is there to start it. SIGINT, SIGTERM or the API command "quit" (through the engine
// module's close request) end the wait; the module's shutdown then stops the API server and the
// engine and saves the records, and the process exits with 0.
#pragma once

#include <string>

namespace entry
{

// True for "brennoway --headless" (argv[1], any letter case). The entry's dispatch checks this
// before anything else, since the option begins with "-" and would otherwise mean command-line mode.
[[nodiscard]] bool IsHeadlessRequest(int argc, char** argv);

// How a headless engine was started: by hand or the user unit (it stays), on demand by a client
// ("--headless --on-demand": it ends itself once idle), or on demand by the window ("--for-window"
// as well: it also ends once the window has gone and nothing is queued or downloading).
enum class HeadlessStart
{
    kByHand,
    kOnDemand,
    kForWindow,
};

// An on-demand engine ends after this long with no request and nothing queued or downloading;
// BRENNOWAY_IDLE_EXIT_MS (a positive whole number of milliseconds) overrides it.
inline constexpr unsigned long kDefaultIdleExitMs = 10UL * 60 * 1000;

// kOnDemand when "--on-demand" follows "--headless", kForWindow when "--for-window" does too.
[[nodiscard]] HeadlessStart HeadlessStartOf(int argc, char** argv);

// Runs the window until it closes; returns the exit code.
[[nodiscard]] int RunWindowMode(const std::string& launch_text);

// The engine process without a window; returns 0 after a clean shutdown, 1 when another engine
// process of this user runs or the engine cannot be started.
[[nodiscard]] int RunHeadless(HeadlessStart start = HeadlessStart::kByHand);

} // namespace entry

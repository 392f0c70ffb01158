// The window's side of the engine. The window process holds no engine: each page command goes to
// the user's engine over the per-user socket as the API command "ui", whose reply text comes back
// unchanged, so the page and its bridge keep their command language. When nobody listens, the
// window's start (or else the first command) starts an engine for the window ("--headless
// --on-demand --for-window": it ends once the window has gone and nothing is queued or downloading),
// and the command waits for it; an engine named by --socket or BRENNOWAY_SOCKET is never started.
// The window's close says goodbye ("windowClosed"), so the engine can tell the desktop what goes on
// in the background. The page's 退出 ("--ui quit") stops the engine, whoever started it; from then
// on no command starts another.
#pragma once

#include <cstddef>

namespace entry
{

// Starts the window's engine now unless one answers (or another engine's socket is chosen), so that
// it restores its tasks while GTK and the web view start; the page's first command then finds it.
// Nothing is started without a display. Returns whether an engine was started.
bool StartEngineEarly();

// Asks the engine StartEngineEarly started to quit (waiting for it to listen first): the window did
// not open after all, and this process runs the engine instead.
void StopEarlyEngine();

// The host's native command entry: one "--ui ..." text in, the engine's reply (cut to
// `capacity_units` UTF-16 units by the engine) out, allocated with malloc; returns the reply's status
// code (0 success, 1 failure reply, 2 rejected). No engine reachable: a failure reply saying so.
// Any thread, also concurrently.
int WindowPageCommand(const char* args, std::size_t capacity_units, char** reply);
void FreeWindowReply(char* reply);

// The window's goodbye, from its close thread; returns once the engine has it or after a short wait.
void SayWindowGoodbye();

} // namespace entry

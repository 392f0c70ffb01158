// The process-wide shutdown-hook slot. The engine's first start stores its hook here; whoever
// ends the process (the headless loop, later the window's close) runs it once.
#pragma once

namespace common
{

using ShutdownHook = void (*)();

void RegisterShutdownHook(ShutdownHook hook);
[[nodiscard]] bool HasShutdownHook();
// Runs the registered hook at most once per process; later calls do nothing.
void RunShutdownHook();

} // namespace common

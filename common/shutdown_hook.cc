/*
 * Keeps one process-wide hook pointer in an atomic, and a second atomic flag makes it run once.
 */
#include "common/shutdown_hook.h"

#include <atomic>

namespace common
{
namespace
{
std::atomic<ShutdownHook> g_hook{nullptr};
std::atomic<bool> g_ran{false};
} // namespace

void RegisterShutdownHook(ShutdownHook hook)
{
    g_hook.store(hook);
}

bool HasShutdownHook()
{
    return g_hook.load() != nullptr;
}

void RunShutdownHook()
{
    // The flag is set before the hook is loaded, so repeated callers return early.
    if (g_ran.exchange(true))
        return;
    if (ShutdownHook hook = g_hook.load())
        hook();
}

} // namespace common

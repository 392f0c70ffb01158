/*
 * Exposes the download engine to the executable as a few extern "C" functions. Every entry point
 * catches all exceptions, so none crosses the C boundary. The start entry and the page-command
 * entry both run PrepareProcess first. It initialises the HTTP layer and installs the API start
 * and stop hooks once per process, before the engine can start. Text handed out of the module is a
 * malloc'd copy, and the caller releases it through brennoway_engine_free_text, which uses the
 * module's own std::free.
 */
#include "entry/engine_module/engine_module.h"

#include "api/server/api_commands.h"
#include "common/shutdown_hook.h"
#include "engine/engine.h"
#include "platform/http.h"
#include "ui_bridge/ui_command.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

// Exports a symbol from the shared object whatever default visibility the module is compiled with.
#define BRENNOWAY_EXPORT __attribute__((visibility("default")))

namespace
{

// Both doors into the engine (the headless start and the page's first command) must find the
// process ready: libcurl initialised before any thread, and the API hooks in place before the
// engine's first start, which starts the server through them.
void PrepareProcess() noexcept
{
    static std::once_flag once;
    try
    {
        // If the lambda throws, std::call_once leaves the flag unset, so a later call tries again.
        // The catch below keeps this noexcept function from terminating.
        std::call_once(once,
                       []
                       {
                           platform::HttpGlobalInit();
                           // Must precede any DownloadEngine::Start, whose first start brings up
                           // the API server through these hooks.
                           engine::SetApiHooks(&api::StartApi, &api::StopApi);
                       });
    }
    catch (...)
    {
    }
}

} // namespace

extern "C"
{

    BRENNOWAY_EXPORT int brennoway_engine_abi(void)
    {
        return BRENNOWAY_ENGINE_ABI;
    }

    BRENNOWAY_EXPORT int brennoway_engine_start(char* message, size_t message_size)
    {
        PrepareProcess();
        // Stays FAILED, with the default reason, when Start returns false or throws.
        int result = BRENNOWAY_ENGINE_FAILED;
        std::string why = "the download engine could not be started";
        try
        {
            if (engine::DownloadEngine::Start())
            {
                // The engine may run while its API server failed. That failure is reported as
                // API_FAILED with the server's own last error.
                if (api::IsApiRunning())
                {
                    result = BRENNOWAY_ENGINE_RUNNING;
                }
                else
                {
                    result = BRENNOWAY_ENGINE_API_FAILED;
                    why = "the local API server could not be started: " + api::LastApiStartError();
                }
            }
        }
        catch (...)
        {
        }
        if (result != BRENNOWAY_ENGINE_RUNNING && message != nullptr && message_size > 0)
        {
            // Truncates to leave room for the NUL. With a 60-byte reason and message_size 16, n is
            // 15: bytes 0..14 are copied and message[15] is '\0'. With message_size 1, only the
            // '\0' is written.
            const std::size_t n = std::min(why.size(), message_size - 1);
            std::memcpy(message, why.data(), n);
            message[n] = '\0';
        }
        return result;
    }

    BRENNOWAY_EXPORT void brennoway_engine_shutdown(void)
    {
        try
        {
            // Exceptions from the hook are swallowed so nothing unwinds into the C caller.
            common::RunShutdownHook();
        }
        catch (...)
        {
        }
    }

    BRENNOWAY_EXPORT int brennoway_engine_ui_command(const char* args, size_t capacity_units, char** reply)
    {
        // Cleared first so the caller sees null on every path where no copy is made, including a
        // failed malloc.
        if (reply != nullptr)
            *reply = nullptr;
        PrepareProcess();
        std::string out;
        const int status = ui_bridge::HandleUiCommand(args, out, capacity_units);
        if (reply != nullptr)
        {
            // If malloc fails, *reply stays null but the command's status is still returned.
            char* copy = static_cast<char*>(std::malloc(out.size() + 1));
            if (copy != nullptr)
            {
                std::memcpy(copy, out.data(), out.size());
                copy[out.size()] = '\0';
                *reply = copy;
            }
        }
        return status;
    }

    BRENNOWAY_EXPORT void brennoway_engine_free_text(char* text)
    {
        // std::free accepts null, so a null reply may be passed back unchanged.
        std::free(text);
    }

} // extern "C"

#include "engine_module/engine_module.h"

#include "engine_module/engine_service.h"
#include "platform/http.h"
#include "platform/paths.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#define BRENNOWAY_EXPORT __attribute__((visibility("default")))

namespace
{

// The process's one owner of the engine and its API. Never destroyed: a worker stuck in a network
// time-out must not hold up the process's exit.
engine_module::EngineService& Service()
{
    static auto* service = new engine_module::EngineService();
    return *service;
}

// libcurl is initialised before any thread of the engine exists.
void PrepareProcess() noexcept
{
    static std::once_flag once;
    try
    {
        std::call_once(once, [] { platform::HttpGlobalInit(); });
    }
    catch (...)
    {
    }
}

// BRENNOWAY_DOWNLOAD_DIR, else the folder of the settings file, else the default one. A folder from
// the file that can no longer be made or written gives way to the default.
std::string ChooseDownloadFolder(const std::string& settings_file)
{
    const char* forced = std::getenv("BRENNOWAY_DOWNLOAD_DIR");
    if (forced == nullptr || forced[0] == '\0')
    {
        std::string chosen = engine::LoadSettings(settings_file).downloadDir;
        if (!chosen.empty() && engine::CheckDownloadDir(chosen).empty())
            return chosen;
    }
    return platform::ResolveDownloadFolder();
}

engine_module::EngineService::StartResult StartService(std::string& why)
{
    PrepareProcess();
    // Every page command passes here; the files are read only while no engine runs.
    std::string folder;
    if (Service().Engine() == nullptr)
    {
        engine::EngineFiles files{engine::DefaultSettingsFile(), engine::DefaultHistoryFile()};
        folder = ChooseDownloadFolder(files.settings);
        Service().SetFiles(std::move(files));
    }
    return Service().Start(folder, why);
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
        int result = BRENNOWAY_ENGINE_FAILED;
        std::string why = "the download engine could not be started";
        try
        {
            switch (StartService(why))
            {
            case engine_module::EngineService::StartResult::kRunning:
                result = BRENNOWAY_ENGINE_RUNNING;
                break;
            case engine_module::EngineService::StartResult::kApiFailed:
                result = BRENNOWAY_ENGINE_API_FAILED;
                break;
            case engine_module::EngineService::StartResult::kFailed:
                break;
            }
        }
        catch (...)
        {
        }
        if (result != BRENNOWAY_ENGINE_RUNNING && message != nullptr && message_size > 0)
        {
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
            Service().Stop();
        }
        catch (...)
        {
        }
    }

    BRENNOWAY_EXPORT void brennoway_engine_set_close_request(void (*fn)(void*), void* data)
    {
        try
        {
            Service().SetCloseRequest(fn, data);
        }
        catch (...)
        {
        }
    }

    BRENNOWAY_EXPORT void brennoway_engine_set_idle_exit(unsigned long idle_ms)
    {
        try
        {
            Service().SetIdleExit(std::chrono::milliseconds(idle_ms));
        }
        catch (...)
        {
        }
    }

    BRENNOWAY_EXPORT void brennoway_engine_set_exit_with_window(int on)
    {
        try
        {
            Service().SetExitWithWindow(on != 0);
        }
        catch (...)
        {
        }
    }

} // extern "C"

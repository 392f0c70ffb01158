#include "engine_module/engine_service.h"

#include <utility>

namespace engine_module
{

EngineService::EngineService(std::string app_name) : app_name_(std::move(app_name))
{
    context_.request_close = [this] { RequestClose(); };
}

EngineService::~EngineService()
{
    Stop();
}

EngineService::StartResult EngineService::Start(const std::string& folder, std::string& why)
{
    std::scoped_lock lock(lock_);
    if (stopped_)
    {
        why = "the download engine has been stopped";
        return StartResult::kFailed;
    }
    if (engine_ == nullptr)
    {
        // 1. The engine: folder, restored records, launcher.
        engine_ = engine::DownloadEngine::Start(folder, why);
        if (engine_ == nullptr)
            return StartResult::kFailed;
        // 2. The API server over it, once; a failure leaves the engine running for the page.
        context_.engine = engine_.get();
        context_.folder = engine_->DownloadFolder();
        std::string error;
        if (server_.Start(app_name_, &api::HandleApiCommand, &context_, error))
        {
            api_result_ = StartResult::kRunning;
        }
        else
        {
            api_result_ = StartResult::kApiFailed;
            api_error_ = "the local API server could not be started: " + error;
        }
    }
    if (api_result_ != StartResult::kRunning)
        why = api_error_;
    return api_result_;
}

engine::DownloadEngine* EngineService::Engine()
{
    std::scoped_lock lock(lock_);
    return engine_.get();
}

void EngineService::Stop()
{
    std::scoped_lock lock(lock_);
    if (stopped_)
        return;
    stopped_ = true;
    // 1. The API server: no request is served after this returns.
    server_.Stop();
    // 2. The engine: launcher and workers stopped, every record saved, tasks released.
    if (engine_ != nullptr)
        engine_->Stop();
}

void EngineService::SetCloseRequest(void (*fn)(void*), void* data)
{
    std::scoped_lock lock(close_lock_);
    close_fn_ = fn;
    close_data_ = data;
}

void EngineService::RequestClose()
{
    void (*fn)(void*) = nullptr;
    void* data = nullptr;
    {
        std::scoped_lock lock(close_lock_);
        fn = close_fn_;
        data = close_data_;
    }
    if (fn != nullptr)
        fn(data);
}

} // namespace engine_module

// The API's commands over the download engine. The server hands every request to HandleApiCommand
// with an ApiContext, which the engine module's service owns together with the server and the engine.
//
// Commands (case-insensitive): status, list, get, add, pause, resume, remove/delete, pauseAll/
// pause_all, resumeAll/resume_all, limit, config, openDir/open_dir, clearDone/clear_done, wait, quit.
// "wait" (after, timeoutMs) is a long poll on the engine's change number, parked by the server while
// it waits, so the engine must outlive the server's stop. "status" and
// "quit" work without an engine; every other command then answers "not_ready".
#pragma once

#include "api/protocol/envelope.h"

#include <functional>
#include <string>

namespace engine
{
class DownloadEngine;
struct TaskSnapshot;
} // namespace engine

namespace api
{

// What the commands act on. It must outlive the server that hands it to HandleApiCommand.
struct ApiContext
{
    engine::DownloadEngine* engine = nullptr; // null: only "status" and "quit" work
    std::string folder;                       // the download folder "status" reports
    // Asked by "quit" once its answer is sent, on the server's thread: it must only pass the request
    // on (the close path stops this server, which waits for that thread). May be empty.
    std::function<void()> request_close;
};

// Runs one command; always true (failures are reported in `response`). `user_data` is the
// ApiContext. For "quit" the response carries an afterSend step that asks the context to close.
bool HandleApiCommand(const ApiRequest& request, ApiResponse& response, void* user_data);

// The JSON objects the API reports.
[[nodiscard]] std::string StatusObjectJson(const ApiContext& context);
[[nodiscard]] std::string TaskObjectJson(const engine::TaskSnapshot& task);

} // namespace api

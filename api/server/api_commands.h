// The API's commands over the download engine, and the process-wide API state: the one server, the
// engine the commands act on, and the download folder they report.
//
// Commands (case-insensitive): status, list, get, add, pause, resume, remove/delete, pauseAll/
// pause_all, resumeAll/resume_all, limit, openDir/open_dir, clearDone/clear_done, quit. "status" and
// "quit" work without an engine; every other command then answers "not_ready".
#pragma once

#include "api/protocol/envelope.h"

#include <string>

namespace engine
{
class DownloadEngine;
struct TaskSnapshot;
} // namespace engine

namespace api
{

inline constexpr std::string_view kAppVersion = "0.1.0";

// Stores the engine and a copy of the folder, then starts the server for "Brennoway" with
// HandleApiCommand. The engine's start calls this once, through the hook the engine module installs.
[[nodiscard]] bool StartApi(engine::DownloadEngine* engine, const std::string& folder);
// Stops the server, then forgets the engine. No request is served after it returns.
void StopApi();
// Whether the server is running, and why its last start failed (empty after a success).
[[nodiscard]] bool IsApiRunning();
[[nodiscard]] std::string LastApiStartError();

// Runs one command; always true (failures are reported in `response`). For "quit" the response
// carries an afterSend step that sends SIGTERM to this process.
bool HandleApiCommand(const ApiRequest& request, ApiResponse& response, void* user_data);

// The JSON objects the API reports.
[[nodiscard]] std::string StatusObjectJson();
[[nodiscard]] std::string TaskObjectJson(const engine::TaskSnapshot& task);

} // namespace api

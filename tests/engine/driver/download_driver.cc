// A small program around the engine for tests that must kill a real process mid-download and start
// it again on the same folder. It starts an engine on BRENNOWAY_DOWNLOAD_DIR, then
//
//     download_driver add <url>    adds the URL
//     download_driver resume       resumes every task restored from the folder's records
//
// and waits until every task is done (exit 0), one fails (its message on stderr, exit 1) or two
// minutes pass (exit 2). Usage errors exit 3.
#include "engine/engine.h"
#include "platform/http.h"
#include "platform/paths.h"

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

int main(int argc, char** argv)
{
    platform::HttpGlobalInit();
    const std::string_view mode = argc >= 2 ? argv[1] : "";
    if (!(mode == "add" && argc == 3) && !(mode == "resume" && argc == 2))
    {
        std::fprintf(stderr, "usage: download_driver add <url> | resume\n");
        return 3;
    }
    // Never destroyed: the process ends while it may still run (the test kills it).
    engine::DownloadEngine* const started = engine::DownloadEngine::Start(platform::ResolveDownloadFolder()).release();
    if (started == nullptr)
    {
        std::fprintf(stderr, "engine did not start\n");
        return 3;
    }
    engine::DownloadEngine& engine = *started;
    if (mode == "add")
    {
        if (engine.AddTask(argv[2]) == 0)
        {
            std::fprintf(stderr, "URL refused\n");
            return 3;
        }
    }
    else
    {
        engine.ResumeAll();
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int code = 2;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const auto tasks = engine.Snapshot();
        bool all_done = !tasks.empty();
        bool failed = false;
        for (const auto& task : tasks)
        {
            all_done = all_done && task.state == engine::TaskState::kDone;
            if (task.state == engine::TaskState::kError)
            {
                std::fprintf(stderr, "task %d: %s\n", task.id, task.error.c_str());
                failed = true;
            }
        }
        if (all_done || failed)
        {
            code = failed ? 1 : 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    engine.Stop();
    return code;
}

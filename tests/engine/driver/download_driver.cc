// A small program around the engine for tests that must kill a real process mid-download and start
// it again on the same folder. It starts an engine on BRENNOWAY_DOWNLOAD_DIR, then
//
//     download_driver add <url>...    adds the URLs
//     download_driver resume          resumes every task restored from the folder's records
//
// and waits until every task is done (exit 0; a resume with nothing restored is done at once), one
// fails (its message on stderr, exit 1) or two minutes pass (exit 2). Usage errors and an engine
// that does not start exit 3 (the reason on stderr).
//
// On standard output, one line each, flushed at once so that a test that kills the process still
// reads them:
//     restored <path>    a task found in the records at start
//     started            the list above is complete
//     recorded <path>    a task whose record is on disk: a kill from now on must not lose it
//     done <path>        a task that finished (its record is gone; it is not restored again)
#include "engine/engine.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/paths.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

int main(int argc, char** argv)
{
    platform::HttpGlobalInit();
    const std::string_view mode = argc >= 2 ? argv[1] : "";
    if (!(mode == "add" && argc >= 3) && !(mode == "resume" && argc == 2))
    {
        std::fprintf(stderr, "usage: download_driver add <url>... | resume\n");
        return 3;
    }
    std::string why;
    // Destroyed at the end of main, after its Stop: that waits for every thread it started.
    const std::unique_ptr<engine::DownloadEngine> started =
        engine::DownloadEngine::Start(platform::ResolveDownloadFolder(), why);
    if (started == nullptr)
    {
        std::fprintf(stderr, "engine did not start: %s\n", why.c_str());
        return 3;
    }
    engine::DownloadEngine& engine = *started;
    for (const auto& task : engine.Snapshot())
        std::printf("restored %s\n", task.path.c_str());
    std::printf("started\n");
    std::fflush(stdout);
    if (mode == "add")
    {
        for (int i = 2; i < argc; ++i)
        {
            if (engine.AddTask(argv[i]) == 0)
            {
                std::fprintf(stderr, "URL refused: %s\n", argv[i]);
                return 3;
            }
        }
    }
    else
    {
        engine.ResumeAll();
    }

    std::set<std::string> recorded;
    std::set<std::string> finished;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int code = 2;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const auto tasks = engine.Snapshot();
        bool all_done = !tasks.empty() || mode == "resume";
        bool failed = false;
        for (const auto& task : tasks)
        {
            all_done = all_done && task.state == engine::TaskState::kDone;
            if (task.state == engine::TaskState::kError)
            {
                std::fprintf(stderr, "task %d: %s\n", task.id, task.error.c_str());
                failed = true;
            }
            if (!task.path.empty() && !recorded.contains(task.path) && platform::PathExists(task.path + ".bnw"))
            {
                recorded.insert(task.path);
                std::printf("recorded %s\n", task.path.c_str());
                std::fflush(stdout);
            }
            if (task.state == engine::TaskState::kDone && !finished.contains(task.path))
            {
                finished.insert(task.path);
                std::printf("done %s\n", task.path.c_str());
                std::fflush(stdout);
            }
        }
        if (all_done || failed)
        {
            code = failed ? 1 : 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    engine.Stop();
    return code;
}
